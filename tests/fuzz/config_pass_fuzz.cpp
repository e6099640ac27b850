// libFuzzer target over one pass of the configuration thread on arbitrary
// file contents.
//
// Whatever the file holds, the pass must not crash or throw, and:
//  - a pass that is skipped (not a JSON object, too short) leaves the
//    user's file byte for byte as it was;
//  - an applied pass rewrites the file as a JSON object holding every key
//    of the configuration, and leaves the record within its ranges
//    (clock_ref terminated within its 50 bytes).
#include <cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "service_state.h"

namespace {

void require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "config pass invariant broken: %s\n", what);
        std::abort();
    }
}

const std::string& work_dir()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vardo_cfg_fuzz_XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d != nullptr ? d : "/tmp");
    }();
    return dir;
}

std::string slurp(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& dir = work_dir();
    std::snprintf(cfg.exe_dir, sizeof cfg.exe_dir, "%s", dir.c_str());
    std::snprintf(cfg.cfg_file_path, sizeof cfg.cfg_file_path, "%s/vardoconfig.json", dir.c_str());
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(cfg.cfg_file_path, std::ios::binary | std::ios::trunc);
        out << input;
    }

    const vardo::ConfigPass r = vardo::config_pass();
    const std::string after = slurp(cfg.cfg_file_path);
    if (r == vardo::ConfigPass::Skipped) {
        require(after == input, "a skipped pass changed the file");
    } else {
        cJSON* root = cJSON_Parse(after.c_str());
        require(root != nullptr && cJSON_IsObject(root), "rewritten file is not a JSON object");
        for (const char* key :
             {"gain", "clock_ref", "is_save_adsb", "new_file_zhouqi_s", "max_save_file_count",
              "is_save_yuanshi_iq", "save_yuanshi_size_MByte", "is_trans_gps", "is_save_gps"})
            require(cJSON_GetObjectItem(root, key) != nullptr, "a configuration key is missing");
        cJSON_Delete(root);
    }
    require(std::memchr(cfg.clock_ref, '\0', sizeof cfg.clock_ref) != nullptr, "clock_ref not terminated");

    // Recordings the pass opened: close them and remove their files so
    // runs stay independent and the disk does not fill.
    std::lock_guard<std::mutex> lock(cfg_mutex);
    for (std::ofstream* s : {&ofs_adsb, &ofs_gps, &ofs_yuanshi_iq})
        if (s->is_open())
            s->close();
    for (const std::string& f : yuanshi_iq_file_path_dq)
        std::remove(f.c_str());
    yuanshi_iq_file_path_dq.clear();
    cfg.is_save_adsb = cfg.is_save_gps = cfg.is_save_yuanshi_iq = 0;
    return 0;
}
