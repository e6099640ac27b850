// An ordinary unit with a default-priority dynamic initialiser, linked
// before the first unit's objects would be if only link order decided.
#include "load_order_probe.h"

void probe_record_late(int order);

namespace {
struct LateUnit {
    LateUnit() { probe_record_late(probe_next_order()); }
};
LateUnit s_late;
}  // namespace
