/*
 * Keeps the fixed table of devices and answers lookups in it. The table is built on the first call
 * to devices() and lives until the program ends, so the references and channel pointers handed out
 * stay valid and can be read from several threads. Positions must match the DeviceIndex enum and
 * the number in each id.
 */
#include "device_model.h"

namespace vardo::sim {

const std::vector<DeviceDesc>& devices()
{
    // Channel order inside a device is the client's mask bit order: scan
    // channels by index first, so bit 0 is I and bit 1 is Q (mask 00000003
    // when the library enables both rails).
    static const std::vector<DeviceDesc> list = {
        {"iio:device0",
         "adrv9002-phy",
         {
             {"voltage0", false, -1, {"hardwaregain", "ensm_mode", "trov_reg"}},
             {"voltage1", false, -1, {"hardwaregain", "ensm_mode"}},
             {"voltage0", true, -1, {"hardwaregain", "ensm_mode"}},
             {"voltage1", true, -1, {"hardwaregain", "ensm_mode"}},
             {"altvoltage0", true, -1, {"RX1_LO_frequency"}},
             {"altvoltage1", true, -1, {"RX2_LO_frequency"}},
             {"altvoltage2", true, -1, {"TX1_LO_frequency"}},
             {"altvoltage3", true, -1, {"TX2_LO_frequency"}},
         }},
        {"iio:device1", "axi-adrv9002-rx-lpc", {{"voltage0_i", false, 0, {}}, {"voltage0_q", false, 1, {}}}},
        {"iio:device2", "axi-adrv9002-rx2-lpc", {{"voltage0_i", false, 0, {}}, {"voltage0_q", false, 1, {}}}},
        {"iio:device3", "axi-adrv9002-tx-lpc", {{"voltage0", true, 0, {}}, {"voltage1", true, 1, {}}}},
        {"iio:device4", "axi-adrv9002-tx2-lpc", {{"voltage0", true, 0, {}}, {"voltage1", true, 1, {}}}},
    };
    return list;
}

int device_index(const std::string& id)
{
    const auto& list = devices();
    for (size_t i = 0; i < list.size(); i++)
        if (list[i].id == id)
            return static_cast<int>(i);
    return -1;
}

const ChannelDesc* find_channel(int dev, const std::string& id, bool output)
{
    // The range test also catches the -1 that device_index returns for an unknown id.
    if (dev < 0 || dev >= kDeviceCount)
        return nullptr;
    // The direction is compared too, because the transceiver has voltage0 both as input and as
    // output, with different attributes.
    for (const auto& c : devices()[dev].channels)
        if (c.id == id && c.output == output)
            return &c;
    return nullptr;
}

}  // namespace vardo::sim
