/* Calendar helpers used to decode the board's frame time stamps.
 *
 * The FPGA stamps each frame with the time of its first sample, either as
 * packed BCD with a day of the year (the GPS receiver's own format) or as
 * plain calendar integers; these functions turn those fields into a
 * calendar date. All are pure and thread-safe except
 * get_2000_1_1_000_time_t, which reads the process's local time zone. */
#ifndef VARDO_CALENDAR_H
#define VARDO_CALENDAR_H

#include "vardo_export.h"

#ifdef __cplusplus

/* Decimal value of `bytes` packed-BCD bytes held in `value`, least
 * significant digit pair in the lowest byte: BCDToDec(0x0123, 2) = 123,
 * BCDToDec(0x59, 1) = 59. bytes < 1 gives 0. Digits above 9 are not
 * checked (0x1A counts as 10 + 10). */
VARDO_API int BCDToDec(int value, int bytes);

/* Gregorian leap year. */
VARDO_API bool is_leap_year(int year);

/* Month (1..12) and day of month for day `yday` (1-based) of `year`. A yday
 * past the year's end gives month 13 and the remaining days; yday <= 0
 * gives month 1 and day = yday. Null outputs are not written. */
VARDO_API void day_of_year_to_month_day(int year, int yday, int* month, int* day);

/* Unix time (s) of 2000-01-01 00:00:00 in the local time zone. */
VARDO_API long get_2000_1_1_000_time_t();

/* Milliseconds to seconds, truncated toward zero. */
VARDO_API long mesc_to_time_t(long ms);

#endif /* __cplusplus */

#endif /* VARDO_CALENDAR_H */
