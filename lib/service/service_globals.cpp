// The service's process-wide objects. The record, the locks and the flags
// are constant-initialised; the streams and the queue are built by the
// first load-time initialisers of the library, before the service starts
// (load_order.h), and destroyed after it has stopped.
#include <ios>

#include "load_order.h"
#include "service_state.h"

Service_Cfg cfg{};
std::mutex cfg_mutex;
std::atomic<bool> b_read_cfg_running{false};

// The service may report through the C++ streams while the library loads:
// make sure they exist first, whatever the host links.
VARDO_LOAD_FIRST static std::ios_base::Init s_ios_init;
VARDO_LOAD_FIRST std::ofstream ofs_adsb;
VARDO_LOAD_FIRST std::ofstream ofs_yuanshi_iq;
VARDO_LOAD_FIRST std::ofstream ofs_gps;
VARDO_LOAD_FIRST std::deque<std::string> yuanshi_iq_file_path_dq;
