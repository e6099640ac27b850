// The configuration thread: "vardoconfig.json" -> cfg, and the recording
// files it opens, closes and rotates.
#include <cJSON.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>

#include "service_state.h"

namespace vardo {

// Nine string pairs, no blanks, no line end: 201 and 200 bytes.
const char kInstanceDefaultConfig[] =
    "{\"gain\":\"30.0\",\"clock_ref\":\"external\",\"is_save_adsb\":\"0\",\"new_file_zhouqi_s\":\"60\","
    "\"max_save_file_count\":\"20\",\"is_save_yuanshi_iq\":\"0\",\"save_yuanshi_size_MByte\":\"0\","
    "\"is_trans_gps\":\"0\",\"is_save_gps\":\"0\"}";
const char kThreadDefaultConfig[] =
    "{\"gain\":\"30.0\",\"clock_ref\":\"external\",\"is_save_adsb\":\"0\",\"new_file_zhouqi_s\":\"60\","
    "\"max_save_file_count\":\"3\",\"is_save_yuanshi_iq\":\"0\",\"save_yuanshi_size_MByte\":\"0\","
    "\"is_trans_gps\":\"0\",\"is_save_gps\":\"0\"}";
static_assert(sizeof kInstanceDefaultConfig - 1 == 201, "instance default is 201 bytes");
static_assert(sizeof kThreadDefaultConfig - 1 == 200, "thread default is 200 bytes");

namespace {

// A configuration file is a few hundred bytes; anything above this is not
// one, and reading it whole on every pass would only waste memory.
constexpr std::streamsize kMaxConfigBytes = 1 << 20;

// The thread's 5-second sleep, which a stop request cuts short. Built on
// first use: the service starts before this unit's initialisers run.
std::mutex s_wake_mutex;
std::condition_variable& wake_cv()
{
    static std::condition_variable cv;
    return cv;
}

struct CjsonDeleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using CjsonPtr = std::unique_ptr<cJSON, CjsonDeleter>;

// Whole file, or false when it cannot be opened. A file larger than any
// configuration gives an empty text (the pass is then skipped).
bool read_file(const char* path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        return false;
    text.clear();
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        if (static_cast<std::streamsize>(text.size()) > kMaxConfigBytes) {
            text.clear();
            break;
        }
    }
    return true;
}

void write_file(const char* path, const char* text, size_t n)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out.is_open())
        out.write(text, static_cast<std::streamsize>(n));
}

// The standard prefix conversion: leading blanks skipped, longest valid
// prefix taken, the rest ignored. False when no number begins the text, or
// the value is not finite.
bool leading_number(const char* s, double& out)
{
    char* end = nullptr;
    out = std::strtod(s, &end);
    return end != s && std::isfinite(out);
}

// Stores of one key. Values that do not fit the field (beyond int64 for the
// flags, int32 for the counts, negative or beyond uint64 for the size) are
// refused and the field keeps its value.
bool store_flag(const char* s, std::atomic<uint8_t>& field)
{
    double d;
    if (!leading_number(s, d) || std::fabs(d) >= 9.2e18)
        return false;
    field.store(static_cast<uint8_t>(static_cast<long long>(d) & 0xFF));
    return true;
}

bool store_int32(const char* s, int32_t& field)
{
    double d;
    if (!leading_number(s, d) || d <= -2147483649.0 || d >= 2147483648.0)
        return false;
    field = static_cast<int32_t>(d);
    return true;
}

bool store_uint64(const char* s, uint64_t& field)
{
    double d;
    if (!leading_number(s, d) || d <= -1.0 || d >= 18446744073709551616.0)
        return false;
    field = static_cast<uint64_t>(d);
    return true;
}

bool store_gain(const char* s, double& field)
{
    char* end = nullptr;
    float f = std::strtof(s, &end);  // single precision, as the board's gain step needs no more
    if (end == s || !std::isfinite(f))
        return false;
    field = static_cast<double>(f);
    return true;
}

bool store_clock_ref(const char* s, char (&field)[50])
{
    // At most 49 characters: a longer name is cut, never overrun.
    std::strncpy(field, s, sizeof field - 1);
    field[sizeof field - 1] = '\0';
    return true;
}

struct KeyRule {
    const char* key;
    const char* missing_value;  // added to the file when the key is absent
    bool (*store)(const char* value);
};

const KeyRule kKeys[] = {
    {"gain", "30.0", [](const char* v) { return store_gain(v, cfg.gain); }},
    {"clock_ref", "external", [](const char* v) { return store_clock_ref(v, cfg.clock_ref); }},
    {"is_save_adsb", "0", [](const char* v) { return store_flag(v, cfg.is_save_adsb); }},
    {"is_save_yuanshi_iq", "0", [](const char* v) { return store_flag(v, cfg.is_save_yuanshi_iq); }},
    {"new_file_zhouqi_s", "60", [](const char* v) { return store_int32(v, cfg.new_file_zhouqi_s); }},
    {"max_save_file_count", "3", [](const char* v) { return store_int32(v, cfg.max_save_file_count); }},
    {"save_yuanshi_size_MByte", "0",
     [](const char* v) { return store_uint64(v, cfg.save_yuanshi_size_MByte); }},
    {"is_save_gps", "0", [](const char* v) { return store_flag(v, cfg.is_save_gps); }},
    {"is_trans_gps", "0", [](const char* v) { return store_flag(v, cfg.is_trans_gps); }},
};

void open_recording(std::ofstream& ofs, const char* prefix, const char* ext, std::ios::openmode mode)
{
    std::string name = recording_file_name(prefix, ext);
    ofs.open(name, mode | std::ios::out | std::ios::trunc);
    if (!ofs.is_open())
        ofs.clear();  // the next pass tries again with a new name
}

void rotate_raw_iq()
{
    std::lock_guard<std::mutex> lock(cfg_mutex);
    if (!cfg.is_save_yuanshi_iq.load() || cfg.save_yuanshi_size_MByte == 0 || !cfg.need_new_yuanshi_file)
        return;
    if (ofs_yuanshi_iq.is_open())
        ofs_yuanshi_iq.close();
    std::string name = recording_file_name("/yuanshi", ".dat");
    yuanshi_iq_file_path_dq.push_back(name);
    // The count is signed and the queue size unsigned: a negative count
    // never deletes, and a count of 0 drops the name just added.
    const int32_t keep = cfg.max_save_file_count;
    if (static_cast<uint64_t>(static_cast<int64_t>(keep)) < yuanshi_iq_file_path_dq.size()) {
        std::remove(yuanshi_iq_file_path_dq.front().c_str());
        yuanshi_iq_file_path_dq.pop_front();
    }
    ofs_yuanshi_iq.open(name, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!ofs_yuanshi_iq.is_open())
        ofs_yuanshi_iq.clear();
    cfg.need_new_yuanshi_file = false;
}

}  // namespace

std::string recording_file_name(const char* prefix, const char* extension)
{
    char stamp[30];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &tm);
    std::string name = cfg.exe_dir;
    name += prefix;
    name += stamp;
    name += extension;
    return name;
}

ConfigPass config_pass()
{
    try {
        std::string text;
        if (!read_file(cfg.cfg_file_path, text)) {
            write_file(cfg.cfg_file_path, kThreadDefaultConfig, sizeof kThreadDefaultConfig - 1);
            text = kThreadDefaultConfig;
        }
        if (text.size() <= 2)
            return ConfigPass::Skipped;
        CjsonPtr root(cJSON_Parse(text.c_str()));
        // Not JSON, or not an object: nothing to apply and nothing to
        // rewrite; the user's file is left as it is.
        if (!root || !cJSON_IsObject(root.get()))
            return ConfigPass::Skipped;

        for (const KeyRule& rule : kKeys) {
            cJSON* item = cJSON_GetObjectItem(root.get(), rule.key);
            if (!item) {
                cJSON_AddItemToObject(root.get(), rule.key, cJSON_CreateString(rule.missing_value));
                continue;
            }
            // A value that is not a string (or does not start with a
            // number) skips this key only.
            if (!cJSON_IsString(item) || !item->valuestring)
                continue;
            std::lock_guard<std::mutex> lock(cfg_mutex);
            rule.store(item->valuestring);
        }

        if (char* printed = cJSON_Print(root.get())) {
            write_file(cfg.cfg_file_path, printed, std::strlen(printed));
            cJSON_free(printed);
        }
        root.reset();

        // Recording switches. Opening, closing and the writers of the other
        // threads all hold cfg_mutex, so a record is never written into a
        // stream that is being closed or reopened.
        {
            std::lock_guard<std::mutex> lock(cfg_mutex);
            const bool save = cfg.is_save_adsb.load() != 0;
            if (save && !ofs_adsb.is_open())
                open_recording(ofs_adsb, "/adsb", ".txt", std::ios::openmode{});
            else if (!save && ofs_adsb.is_open())
                ofs_adsb.close();
        }
        {
            std::lock_guard<std::mutex> lock(cfg_mutex);
            const bool save = cfg.is_save_gps.load() != 0;
            if (!save && ofs_gps.is_open())
                ofs_gps.close();
            else if (save && !ofs_gps.is_open())
                open_recording(ofs_gps, "/gps", ".txt", std::ios::openmode{});
        }
        rotate_raw_iq();
        return ConfigPass::Applied;
    } catch (const std::exception& e) {
        // Out of memory or a stream failure: this pass is lost, the thread
        // goes on.
        std::fprintf(stdout, "%s\n", e.what());
        return ConfigPass::Skipped;
    }
}

void stop_config_thread_wakeup()
{
    std::lock_guard<std::mutex> lock(s_wake_mutex);
    wake_cv().notify_all();
}

void read_cfg_func()
{
    std::time_t last = std::time(nullptr);
    if (!b_read_cfg_running.load())
        return;
    for (bool first = true;; first = false) {
        std::time_t now = std::time(nullptr);
        if (first || std::difftime(now, last) > static_cast<double>(cfg.new_file_zhouqi_s)) {
            if (config_pass() == ConfigPass::Applied)
                last = now;
        }
        // Wake every 5 s; a stop request ends the wait at once.
        std::unique_lock<std::mutex> lock(s_wake_mutex);
        wake_cv().wait_for(lock, std::chrono::seconds(5), [] { return !b_read_cfg_running.load(); });
        if (!b_read_cfg_running.load())
            return;
    }
}

}  // namespace vardo
