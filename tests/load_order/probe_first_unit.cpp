// Stands where the service start of vardo.so stands: its load-time object
// is marked VARDO_LOAD_SERVICE, and it uses the recording streams (built
// just before it), byte-order conversion and error reporting from other
// units whose own default-priority initialisers have not run yet.
#include <cstring>
#include <string>

#include "Bit.h"
#include "error_callback.h"
#include "load_order.h"
#include "load_order_probe.h"
#include "service_state.h"
#include "vardo_export.h"

namespace {

ProbeResult g_result{};  // zero-initialised before any constructor runs
int g_order = 0;

void on_report(const char*, const char* function, const char*)
{
    ++g_result.callback_reports;
    std::strncpy(g_result.callback_function, function, sizeof g_result.callback_function - 1);
}

struct FirstUnitStart {
    FirstUnitStart()
    {
        g_result.first_unit_order = probe_next_order();
        g_result.late_seen_by_first = g_result.late_unit_order;
        g_result.is_big_endian = xq::is_big_endian;
        unsigned int v = 0x01020304u;
        std::string be = xq::platform_2_big_endian(&v, sizeof v);
        g_result.be_length = static_cast<int>(be.size());
        std::memcpy(g_result.be_bytes, be.data(), be.size() < 4 ? be.size() : 4);
        // Console path: no callback is installed at load.
        error_callback_call(__FILE__, "probe_console", "loaded\n");
        // Callback path.
        set_error_cbk(on_report);
        error_callback_call(__FILE__, "probe_callback", "loaded\n");
        set_error_cbk(nullptr);
        // The recording streams exist already: open and close one.
        ofs_gps.open("/dev/null");
        g_result.stream_usable = ofs_gps.is_open();
        ofs_gps.close();
    }
};

VARDO_LOAD_SERVICE FirstUnitStart s_start;

}  // namespace

int probe_next_order()
{
    return ++g_order;
}

void probe_record_late(int order)
{
    g_result.late_unit_order = order;
}

extern "C" VARDO_API const ProbeResult* probe_result()
{
    return &g_result;
}
