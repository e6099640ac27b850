/* Symbol visibility for vardo.so.
 *
 * The library is built with hidden visibility; only declarations marked
 * VARDO_API are part of its dynamic interface. The same macro is harmless
 * when the headers are included by a host (C or C++). */
#ifndef VARDO_EXPORT_H
#define VARDO_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define VARDO_API __attribute__((visibility("default")))
#else
#define VARDO_API
#endif

#endif /* VARDO_EXPORT_H */
