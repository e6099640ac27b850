// Process-wide state of the ADS-B receiver service: the configuration
// record, its lock, the three recording streams and the raw IQ file queue.
//
// The streams and the queue are built by load-time initialisers that run
// before the one that starts the service (load_order.h); the record and the
// locks are constant-initialised. Thread rules:
//  - cfg_mutex guards every store into cfg by the configuration thread, the
//    opening, closing and writing of the recording streams, the raw IQ
//    rotation and the raw IQ counters of the frame dispatcher;
//  - the recording switches are atomics because the decoder's callback and
//    the GPS worker test them per record without the lock.
#ifndef VARDO_SERVICE_STATE_H
#define VARDO_SERVICE_STATE_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>

struct Service_Cfg {
    char exe_path[4096];                      // host executable, from /proc/self/exe
    char exe_dir[4096];                       // its directory: config and recordings live here
    double gain;                              // "gain": receive gain at service start, dB
    char clock_ref[50];                       // "clock_ref": reference clock name, <= 49 chars
    char cfg_file_name[255];                  // "vardoconfig.json"
    char cfg_file_path[4096];                 // exe_dir + "/" + cfg_file_name
    std::atomic<uint8_t> is_save_adsb;        // "is_save_adsb": record decoded messages
    std::atomic<uint8_t> is_save_yuanshi_iq;  // "is_save_yuanshi_iq": record raw IQ frames
    int32_t new_file_zhouqi_s;                // "new_file_zhouqi_s": seconds between passes
    int32_t max_save_file_count;              // "max_save_file_count": raw IQ files kept
    uint64_t save_yuanshi_size_MByte;         // "save_yuanshi_size_MByte": MiB per raw IQ file, 0 = off
    bool need_new_yuanshi_file;               // start a new raw IQ file at the next pass
    uint64_t yuanshi_written_bytes;           // bytes counted towards the current raw IQ file
    std::atomic<uint8_t> is_save_gps;         // "is_save_gps": record GPS positions
    std::atomic<uint8_t> is_trans_gps;        // "is_trans_gps": forward GPS positions when 1
};

extern Service_Cfg cfg;
extern std::mutex cfg_mutex;
extern std::ofstream ofs_adsb;
extern std::ofstream ofs_yuanshi_iq;
extern std::ofstream ofs_gps;
extern std::deque<std::string> yuanshi_iq_file_path_dq;
extern std::atomic<bool> b_read_cfg_running;

namespace vardo {

// Default configuration written by the service instance when the file is
// missing (201 bytes), and the thread's own default (200 bytes: three raw
// IQ files kept instead of twenty).
extern const char kInstanceDefaultConfig[];
extern const char kThreadDefaultConfig[];

// Outcome of one configuration pass.
enum class ConfigPass {
    Applied,  // parsed, applied, rewritten
    Skipped,  // text of 2 bytes or fewer, or not a JSON object: retried at the next wake-up
};

// One pass of the configuration thread over cfg.cfg_file_path: read (or
// create with the thread default), apply each key under cfg_mutex, write
// the file back with missing keys added, then open, close and rotate the
// recording files. Never throws.
ConfigPass config_pass();

// Body of the configuration thread: a pass at once, then one at the first
// 5-second wake-up after more than new_file_zhouqi_s seconds, until
// b_read_cfg_running is cleared. stop_config_thread() wakes it at once.
void read_cfg_func();
void stop_config_thread_wakeup();

// exe_dir + prefix + local-time stamp ("%Y_%m_%d_%H_%M_%S") + extension.
std::string recording_file_name(const char* prefix, const char* extension);

}  // namespace vardo

#endif
