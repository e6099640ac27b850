#include "frame_time.h"

#include <cstring>
#include <ctime>

#include "calendar.h"

namespace vardo {

namespace {

int64_t le48(const uint8_t* p)
{
    int64_t v = 0;
    for (int i = 5; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

int64_t convert_seconds(const uint8_t* f)
{
    const int format = f[21];
    std::tm tm{};  // every field zero, daylight-saving flag 0
    switch (format) {
    case 1: {
        int year = 2000 + BCDToDec(f[22], 1);
        int yday = BCDToDec(f[23] | (f[24] << 8), 2);
        int month = 1, day = 0;
        day_of_year_to_month_day(year, yday, &month, &day);
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;  // 13 from a day past the year's end normalises to next January
        tm.tm_mday = day;
        tm.tm_hour = BCDToDec(f[25], 1);
        tm.tm_min = BCDToDec(f[26], 1);
        tm.tm_sec = BCDToDec(f[27], 1);
        return static_cast<int64_t>(std::mktime(&tm));
    }
    case 2:
        tm.tm_year = 100 + f[22];
        tm.tm_mon = f[23] - 1;
        tm.tm_mday = f[24];
        tm.tm_hour = f[25];
        tm.tm_min = f[26];
        tm.tm_sec = f[27];
        return static_cast<int64_t>(std::mktime(&tm)) + 8 * 3600;
    case 3:
        return le48(f + 22);
    case 4:
        return le48(f + 22) + kEpoch2000Unix;
    default:
        return 0;
    }
}

}  // namespace

int64_t frame_time_ns(const uint8_t* frame, FrameTimeCache& cache)
{
    const int format = frame[21];
    if (format < 1 || format > 4)
        return 0;
    if (!cache.valid || std::memcmp(cache.key, frame + 21, sizeof cache.key) != 0) {
        cache.seconds = convert_seconds(frame);
        std::memcpy(cache.key, frame + 21, sizeof cache.key);
        cache.valid = true;
    }
    // mktime could not represent the fields (-1), or a 48-bit seconds field
    // of formats 3 and 4 lies beyond 2262, where the time in ns no longer
    // fits 64 bits: no time stamp.
    constexpr int64_t kMaxSeconds = (INT64_MAX - UINT32_MAX) / 1000000000LL;
    if (cache.seconds == -1 || cache.seconds < 0 || cache.seconds > kMaxSeconds)
        return 0;
    const uint32_t ns = static_cast<uint32_t>(frame[28]) | static_cast<uint32_t>(frame[29]) << 8 |
        static_cast<uint32_t>(frame[30]) << 16 | static_cast<uint32_t>(frame[31]) << 24;
    return cache.seconds * 1000000000LL + ns;
}

}  // namespace vardo
