/* Error reporting of vardo.so.
 *
 * Every log line and error message of the library is delivered through
 * error_callback_call(): to the host's callback when one is installed, else
 * to standard output as "[" + function + "]==>\t" + message.
 *
 * Thread rules: reports may come from any library thread (host calls,
 * receive threads, configuration thread, decoder callback, GPS worker).
 * Reports are serialised by one process-wide mutex which is held while the
 * host callback runs: a callback must only record or print, never call back
 * into the library. Install the callback before starting activity that
 * reports; replacing it is atomic but takes no lock. */
#ifndef VARDO_ERROR_CALLBACK_H
#define VARDO_ERROR_CALLBACK_H

#include "vardo_export.h"

#ifdef __cplusplus

/* Host error callback: (source file path as the reporting site gave it,
 * bare function name, message ending in a line feed). */
typedef void (*error_cbk_t)(const char* file, const char* function, const char* message);

/* Deliver one report. Null texts are printed as empty. Throws
 * std::system_error only if the report mutex cannot be locked. */
VARDO_API void error_callback_call(const char* file, const char* function, const char* message);

/* Install (or with null remove) the host error callback. */
VARDO_API void set_error_cbk(error_cbk_t callback);

/* Base name of a source path: the text after the last '/', the path itself
 * without a '/', "unknow_file" for null. Points into the argument. */
VARDO_API const char* extract_filename_in_cbk(const char* path);

/* Write text and a line end to standard output and flush. A convenience for
 * hosts; not an error callback. Null prints an empty line. */
VARDO_API void my_error_cbk_t(const char* text);

#endif /* __cplusplus */

#endif /* VARDO_ERROR_CALLBACK_H */
