// State of the FPGA register access (set_trov_rx_addr_val and
// get_trov_rx_addr_val in device_uhd.h) that the ADS-B service reads.
#ifndef VARDO_REGISTER_ACCESS_H
#define VARDO_REGISTER_ACCESS_H

#include <atomic>

// Once-only flags: [0] "adrv9002-phy" missing from the board's context,
// [1] its register channel "voltage0" missing. Each is set with its first
// report since load, shared by writes and reads, and never reset; the
// service's start fails when either is set.
extern std::atomic<bool> iio_context_find_err[2];

#endif
