// C interface and receiver service of vardo.so.
//
// This unit's load-time objects are constructed before those of every other
// unit (see load_order.h).
#include <ios>

#include "load_order.h"

namespace {

// The service reports and may print from a load-time initialiser; make sure
// the standard C++ streams exist before it runs, whatever the host links.
VARDO_LOAD_FIRST std::ios_base::Init s_ios_init;

}  // namespace
