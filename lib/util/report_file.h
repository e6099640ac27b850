// The file name each report of the library carries: the first argument of
// the host's error callback. Hosts match on these names, so they are fixed
// here per reporting unit rather than taken from __FILE__, and moving or
// renaming a source file never changes what a host sees. The C functions
// and the ADS-B service report as the C interface's unit, Device_UHD and
// its register access as the device unit, the Json class as its two units.
#ifndef VARDO_REPORT_FILE_H
#define VARDO_REPORT_FILE_H

namespace vardo::report_file {

inline constexpr char c_interface[] = "device_uhd_c.cpp";
inline constexpr char device[] = "device_uhd_cpp.cpp";
inline constexpr char json[] = "Json.cpp";
inline constexpr char json_parser[] = "JsonParser.cpp";

}  // namespace vardo::report_file

#endif
