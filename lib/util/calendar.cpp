/*
 * Turns packed BCD fields, days of the year and milliseconds into plain calendar numbers; the
 * functions share no state, and only the 2000 epoch depends on the process's time zone.
 */
#include "calendar.h"

#include <cmath>
#include <ctime>

int BCDToDec(int value, int bytes)
{
    // A ten weighs 16 in the byte, so 6 per ten comes off: 0x59 is 89 - 30 = 59.
    if (bytes == 1)
        return value - 6 * (value >> 4);
    if (bytes < 1)
        return 0;
    int sum = 0;
    for (int i = 0; i < bytes && i < 4; ++i) {
        int b = (value >> (8 * i)) & 0xFF;
        int v = 10 * (b >> 4) + (b & 15);
        sum += v * static_cast<int>(std::pow(100.0, i));
    }
    return sum;
}

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

void day_of_year_to_month_day(int year, int yday, int* month, int* day)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int m = 1;
    int d = yday;
    for (int i = 0; i < 12; ++i) {
        // Day 60 leaves 29 after January: 29 February in a leap year, otherwise 1 March.
        int len = kDays[i] + (i == 1 && is_leap_year(year) ? 1 : 0);
        if (d <= len)
            break;
        d -= len;
        ++m;
    }
    if (month)
        *month = m;
    if (day)
        *day = d;
}

long get_2000_1_1_000_time_t()
{
    std::tm tm{};
    tm.tm_year = 100;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    return static_cast<long>(std::mktime(&tm));
}

long mesc_to_time_t(long ms)
{
    return ms / 1000;
}
