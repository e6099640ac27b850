// What the reliability hosts share: a host that loads vardo.so with dlopen
// from its own directory (the service reads vardoconfig.json beside the
// executable and starts while the library loads), the configuration file
// it points at a simulator, the library's reports through its error
// callback, and the record text taken apart into packets.
#ifndef VARDO_TESTS_SUPPORT_HOST_SUPPORT_H
#define VARDO_TESTS_SUPPORT_HOST_SUPPORT_H

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "record_text.h"
#include "vardo_sim/simulator.h"

namespace rel {

using Clock = std::chrono::steady_clock;

inline std::string exe_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    buf[n > 0 ? n : 0] = '\0';
    std::string p(buf);
    return p.substr(0, p.rfind('/'));
}

inline std::string config_path()
{
    return exe_dir() + "/vardoconfig.json";
}

// The configuration text of a service on board `uri`, one pass every 5 s.
inline std::string config_text(const std::string& uri, const std::map<std::string, std::string>& keys = {})
{
    std::map<std::string, std::string> all = {
        {"gain", "30.0"},
        {"clock_ref", "external"},
        {"is_save_adsb", "0"},
        {"new_file_zhouqi_s", "0"},
        {"max_save_file_count", "3"},
        {"is_save_yuanshi_iq", "0"},
        {"save_yuanshi_size_MByte", "0"},
        {"is_trans_gps", "0"},
        {"is_save_gps", "0"},
        {"board_uri", uri},
    };
    for (const auto& kv : keys)
        all[kv.first] = kv.second;
    std::string text = "{";
    for (const auto& kv : all)
        text += (text.size() > 1 ? "," : "") + ("\"" + kv.first + "\":\"" + kv.second + "\"");
    return text + "}";
}

// Replaces the file in one rename: the service never reads half a file.
inline void write_file_atomically(const std::string& path, const std::string& text)
{
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(tmp.c_str(), path.c_str());
}

inline void write_config(const std::string& uri, const std::map<std::string, std::string>& keys = {},
                         const std::string& path = config_path())
{
    write_file_atomically(path, config_text(uri, keys));
}

inline std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::string> files_with_prefix(const std::string& prefix,
                                                  const std::string& dir = exe_dir())
{
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

inline void remove_recordings()
{
    for (const char* p : {"adsb", "gps", "yuanshi"})
        for (const auto& f : files_with_prefix(p))
            std::remove(f.c_str());
}

inline long file_size(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

inline int thread_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The library's reports, from its error callback (function, message).
class Reports {
public:
    static Reports& get()
    {
        static Reports r;
        return r;
    }
    static void callback(const char*, const char* function, const char* message)
    {
        Reports& r = get();
        std::lock_guard<std::mutex> lock(r.mu_);
        r.lines_.push_back(std::string(function ? function : "") + ": " + (message ? message : ""));
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        out.swap(lines_);
        return out;
    }
    static size_t count(const std::vector<std::string>& lines, const std::string& prefix)
    {
        size_t n = 0;
        for (const auto& l : lines)
            n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }

private:
    std::mutex mu_;
    std::vector<std::string> lines_;
};

// vardo.so, loaded by the constructor (the service starts), unloaded by
// close() or the destructor (the service stops).
// Where the library's reports go while it is loaded: to Reports through the
// error callback, or to the library's own default output (standard output,
// which a host that never installs a callback sees).
enum class ErrorOutput {
    kCallback,
    kLibraryDefault
};

class Library {
public:
    explicit Library(const std::string& path = VARDO_SO_PATH, ErrorOutput errors = ErrorOutput::kCallback)
    {
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            std::fprintf(stderr, "dlopen: %s\n", dlerror());
            return;
        }
        using SetCbk = void (*)(void (*)(const char*, const char*, const char*));
        // set_error_cbk(error_cbk_t), C++ linkage.
        auto set = reinterpret_cast<SetCbk>(dlsym(handle_, "_Z13set_error_cbkPFvPKcS0_S0_E"));
        if (set != nullptr && errors == ErrorOutput::kCallback)
            set(&Reports::callback);
        read_ = reinterpret_cast<void (*)(char*, unsigned short*)>(dlsym(handle_, "adsb_read"));
    }
    ~Library() { close(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool loaded() const { return handle_ != nullptr && read_ != nullptr; }
    void* handle() const { return handle_; }
    // A symbol of the library as the exact function type F (a call through a
    // pointer of another function type is undefined; clang's UBSan checks
    // it), null when the library or the symbol is missing.
    template <typename F> F sym(const char* name) const
    {
        return reinterpret_cast<F>(handle_ ? dlsym(handle_, name) : nullptr);
    }
    // Seconds the unload (the service's stop) took.
    double close()
    {
        if (handle_ == nullptr)
            return 0;
        const auto t0 = Clock::now();
        dlclose(handle_);
        handle_ = nullptr;
        return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // The C form of adsb_read, called until nothing is pending.
    std::string read_all()
    {
        std::string out;
        if (read_ == nullptr)
            return out;
        std::vector<char> buf(65535);
        for (;;) {
            unsigned short n = 0;
            read_(buf.data(), &n);
            out.append(buf.data(), n);
            if (n < 65535)
                return out;
        }
    }

private:
    void* handle_ = nullptr;
    void (*read_)(char*, unsigned short*) = nullptr;
};

// Mode S messages of the record text (blank-separated hex, 0x1A framing,
// a doubled 0x1A is one data byte); GPS records are counted.
struct Parsed {
    std::vector<std::vector<uint8_t>> modes;  // message bytes
    size_t gps = 0;
    size_t unknown = 0;
};

inline Parsed parse(const std::string& text)
{
    vardo::test::RecordText r = vardo::test::parse_record_text(text);
    Parsed p;
    for (auto& m : r.modes)
        p.modes.push_back(std::move(m.msg));
    p.gps = r.gps;
    p.unknown = r.unknown;
    return p;
}

// A scene every message of which decodes well above the noise.
inline vardo::sim::Config scene_config()
{
    vardo::sim::Config c;
    c.scene.noise_dbfs = -50;
    c.aircraft = vardo::sim::Config::default_aircraft();
    for (auto& a : c.aircraft)
        a.level_dbfs = -20;
    return c;
}

// Loads the library at `path` (its configuration switches every text
// recording on) and reads records for 12 s; 0 when records kept coming,
// 10+ for what went wrong.
inline int run_with_recordings(const std::string& path)
{
    Library lib(path);
    if (!lib.loaded())
        return 10;
    std::string text;
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        text += lib.read_all();
    }
    const Parsed p = parse(text);
    if (p.modes.size() < 10)
        return 11;
    if (p.unknown != 0)
        return 12;
    if (p.gps == 0)
        return 13;
    lib.close();
    return 0;
}

}  // namespace rel

#endif
