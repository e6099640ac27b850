// C interface and receiver service of vardo.so.
//
// The service's load-time objects are built before those of every other
// unit (see load_order.h).
#include "load_order.h"
