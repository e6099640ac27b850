// The service instance: the one Device_UHD the library creates, the
// configuration record's start values and the configuration thread.
//
// init9002 runs from a load-time initialiser (through the ADS-B service
// start), before the dynamic initialisers of the other units: everything it
// touches is constant-initialised or built by a VARDO_LOAD_FIRST object.
#include <cJSON.h>
#include <libgen.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>

#include "device_uhd.h"
#include "device_uhd_c.h"
#include "error_callback.h"
#include "report_file.h"
#include "service_context.h"
#include "service_state.h"

std::thread* pread_cfg_thread = nullptr;

namespace {

void set_start_values()
{
    cfg.exe_path[0] = '\0';
    cfg.exe_dir[0] = '\0';
    cfg.cfg_file_path[0] = '\0';
    cfg.gain = 30.0;
    std::snprintf(cfg.clock_ref, sizeof cfg.clock_ref, "%s", "external");
    std::snprintf(cfg.cfg_file_name, sizeof cfg.cfg_file_name, "%s", "vardoconfig.json");
    cfg.is_save_adsb = 0;
    cfg.is_save_yuanshi_iq = 0;
    cfg.is_save_gps = 0;
    cfg.save_yuanshi_size_MByte = 0;
    cfg.yuanshi_written_bytes = 0;
    cfg.need_new_yuanshi_file = true;
}

void locate_config_file()
{
    const ssize_t n = readlink("/proc/self/exe", cfg.exe_path, sizeof cfg.exe_path - 1);
    cfg.exe_path[n > 0 ? n : 0] = '\0';
    // dirname may modify its argument: give it a copy.
    char copy[sizeof cfg.exe_path];
    std::memcpy(copy, cfg.exe_path, sizeof copy);
    std::snprintf(cfg.exe_dir, sizeof cfg.exe_dir, "%s", dirname(copy));
    const int len =
        std::snprintf(cfg.cfg_file_path, sizeof cfg.cfg_file_path, "%s/%s", cfg.exe_dir, cfg.cfg_file_name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof cfg.cfg_file_path) {
        // A truncated path would name some other file: use none at all.
        cfg.cfg_file_path[0] = '\0';
        std::ostringstream os;
        os << "config path too long: " << cfg.exe_dir << "\n";
        error_callback_call(vardo::report_file::c_interface, "init9002", os.str().c_str());
    }
}

std::string read_or_create_config()
{
    if (cfg.cfg_file_path[0] != '\0') {
        std::ifstream in(cfg.cfg_file_path, std::ios::binary);
        if (in.is_open())
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::ofstream out(cfg.cfg_file_path, std::ios::binary | std::ios::trunc);
        if (out.is_open())
            out << vardo::kInstanceDefaultConfig;
    }
    return vardo::kInstanceDefaultConfig;
}

// The board's address may be set by an optional "board_uri" key of the
// configuration file (not part of the default texts): the service opens the
// board while the library loads, before any host code could call the setter.
void apply_board_uri(const std::string& text)
{
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr)
        return;
    const cJSON* uri = cJSON_GetObjectItem(root, "board_uri");
    if (cJSON_IsString(uri) && uri->valuestring != nullptr && vardo_set_board_uri(uri->valuestring) != 0) {
        std::ostringstream os;
        os << "board_uri refused: " << uri->valuestring << "\n";
        error_callback_call(vardo::report_file::c_interface, "init9002", os.str().c_str());
    }
    cJSON_Delete(root);
}

}  // namespace

extern "C" int init9002(context_t* ctx)
{
    if (ctx == nullptr)
        return 0;
    try {
        set_start_values();
        std::unique_ptr<Device_UHD> dev(new Device_UHD());
        locate_config_file();
        b_read_cfg_running = true;
        const std::string text = read_or_create_config();
        {
            std::ostringstream os;
            os << "json_str = " << text << "\n";
            error_callback_call(vardo::report_file::c_interface, "init9002", os.str().c_str());
        }
        apply_board_uri(text);
        pread_cfg_thread = new std::thread(vardo::read_cfg_func);
        ctx->pdev = dev.release();
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        std::fflush(stdout);
    }
    return 0;
}

extern "C" int free9002(context_t* ctx)
{
    if (ctx == nullptr)
        return 0;
    b_read_cfg_running = false;
    vardo::stop_config_thread_wakeup();
    if (pread_cfg_thread != nullptr) {
        if (pread_cfg_thread->joinable())
            pread_cfg_thread->join();
        delete pread_cfg_thread;
        pread_cfg_thread = nullptr;
    }
    if (ctx->pdev == nullptr)
        return 0;
    delete ctx->pdev;
    ctx->pdev = nullptr;
    return 0;
}
