// A private copy of a program that loads vardo.so, in a directory of its
// own with its vardoconfig.json: the library's service reads its
// configuration (the board's address above all) beside the executable, so
// every instance a test runs needs its own directory. The copy still finds
// vardo.so through the program's RUNPATH.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace vardo::test {

// Copies `program` into `dir` with a configuration for the board at
// `board_uri` (GPS position records on when `gps_records`). Returns the
// copy's path, or "" when it could not be written.
inline std::string copy_program(const std::string& program, const std::string& dir,
                                const std::string& board_uri, bool gps_records)
{
    const std::string exe = dir + program.substr(program.rfind('/'));
    {
        std::ifstream in(program, std::ios::binary);
        std::ofstream out(exe, std::ios::binary);
        out << in.rdbuf();
        if (!in || !out)
            return "";
    }
    if (::chmod(exe.c_str(), 0755) != 0)
        return "";
    std::ofstream cfg(dir + "/vardoconfig.json");
    cfg << "{\"gain\":\"30.0\",\"clock_ref\":\"internal\",\"is_save_adsb\":\"0\","
           "\"new_file_zhouqi_s\":\"60\",\"max_save_file_count\":\"3\",\"is_save_yuanshi_iq\":\"0\","
           "\"save_yuanshi_size_MByte\":\"0\",\"is_trans_gps\":\""
        << (gps_records ? "1" : "0") << "\",\"is_save_gps\":\"0\",\"board_uri\":\"" << board_uri << "\"}";
    return cfg ? exe : "";
}

}  // namespace vardo::test
