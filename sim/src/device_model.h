// The IIO devices the simulated board presents: the ADRV9002 transceiver
// driver and the four DMA cores of the FPGA. Static description shared by the
// context XML, the attribute store and the buffer protocol.
#ifndef VARDO_SIM_DEVICE_MODEL_H
#define VARDO_SIM_DEVICE_MODEL_H

#include <string>
#include <vector>

namespace vardo::sim {

struct ChannelDesc {
    std::string id;
    bool output;
    int scan_index;  // -1: not a scan element (no DMA data)
    std::vector<std::string> attrs;
};

struct DeviceDesc {
    std::string id;    // "iio:deviceN", what the client sends in commands
    std::string name;  // what the library looks devices up by
    std::vector<ChannelDesc> channels;
};

// Indices into devices(); also the N of "iio:deviceN".
enum DeviceIndex {
    kPhy = 0,
    kRx1 = 1,
    kRx2 = 2,
    kTx1 = 3,
    kTx2 = 4,
    kDeviceCount = 5
};

const std::vector<DeviceDesc>& devices();

// Index of a device by its id ("iio:device3"), -1 when unknown.
int device_index(const std::string& id);

// The channel of a device, nullptr when it does not exist.
const ChannelDesc* find_channel(int dev, const std::string& id, bool output);

// Every scan channel of a DMA core is two's complement 16 bit in 16 bit
// storage, little-endian: one I or Q rail of the 16-bit converter path.
inline constexpr const char* kScanFormat = "le:S16/16>>0";

// Number of 32-bit mask words the client sends for a device: one bit per
// channel, scan and non-scan alike.
inline size_t mask_words(int dev)
{
    return (devices()[dev].channels.size() + 31) / 32;
}

}  // namespace vardo::sim

#endif
