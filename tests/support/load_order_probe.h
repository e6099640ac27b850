// What the load-order probe library observed while it was being loaded.
#ifndef VARDO_TESTS_SUPPORT_LOAD_ORDER_PROBE_H
#define VARDO_TESTS_SUPPORT_LOAD_ORDER_PROBE_H

struct ProbeResult {
    int first_unit_order;       // position at which the first unit's initialiser ran (1 = first)
    int late_unit_order;        // position of a default-priority initialiser of another unit
    int late_seen_by_first;     // late unit's order as the first unit saw it (0 = not yet run)
    bool is_big_endian;         // xq::is_big_endian as read by the first unit
    unsigned char be_bytes[4];  // xq::platform_2_big_endian of 0x01020304 from the first unit
    int be_length;
    int callback_reports;  // reports delivered to a callback installed at load time
    char callback_function[32];
    bool stream_usable;  // a recording stream could be opened at load
};

extern "C" const ProbeResult* probe_result();

// Shared counter, constant-initialised, so both units can read it at any time.
int probe_next_order();

#endif
