// Finding the modules: every D2XX channel whose description names a module's channel A.
#include <cstring>
#include <vector>

#include "engine/shown_text.h"
#include "engine/vornaconfig.h"

namespace {

constexpr char kModuleDescription[] = "Vorna Kintex 7 FPGA Module A";
// Any channel of a module, A or the others: not "another device".
constexpr char kModuleName[] = "Vorna Kintex 7 FPGA Module";
// The listed description drops the channel letter: "Vorna Kintex 7 FPGA Module ".
constexpr std::size_t kDescriptionCut = 27;

}  // namespace

std::uint32_t vornaConfig::scanDevices() {
    if (!d2xx.loadedWhole()) return d2xx.entryMissing("FT_GetDeviceInfoList");

    std::uint32_t count = 0;
    FT_STATUS status = d2xx.createDeviceInfoList(count);
    if (status != FT_OK) {
        logMessage("FT_CreateDeviceInfoList failed...");
        return status;
    }
    deviceCount = 0;
    otherChannels.clear();
    unnamedChannels = 0;
    leftOut = 0;
    if (count == 0) return FT_OK;

    std::vector<FT_DEVICE_LIST_INFO_NODE> list(count);
    status = d2xx.getDeviceInfoList(list.data(), count);
    if (status != FT_OK) {
        logMessage("FT_GetDeviceInfoList failed...");
        return status;
    }
    if (count > list.size()) count = static_cast<std::uint32_t>(list.size());

    for (std::uint32_t i = 0; i < count; ++i) {
        char* description = list[i].Description;
        description[sizeof list[i].Description - 1] = '\0';
        if (std::strstr(description, kModuleDescription) == nullptr) {
            if (description[0] == '\0') {
                // FTDI's library lists a channel it cannot claim (another program or the
                // kernel's serial driver holds it) without a name.
                ++unnamedChannels;
            } else if (std::strstr(description, kModuleName) == nullptr) {
                otherChannels.push_back(wxString(description));
            }
            continue;
        }
        if (deviceCount == kMaxDevices) {
            ++leftOut;
            continue;
        }
        description[kDescriptionCut] = '\0';
        DeviceEntry& entry = deviceEntries[deviceCount];
        entry.description = shown::text(description);
        entry.d2xxIndex = i;
        char* serial = list[i].SerialNumber;
        serial[sizeof list[i].SerialNumber - 1] = '\0';
        entry.serialBytes = serial;
        entry.serial = shown::text(serial);
        entry.location = list[i].LocId;
        entry.busy = (list[i].Flags & FT_FLAGS_OPENED) != 0;
        addDevice(entry.description + wxString::Format(" %x", i));
        ++deviceCount;
    }
    if (leftOut > 0) {
        logMessage(wxString::Format("Only the first %u modules are listed, %u more were ignored...",
                                    kMaxDevices, leftOut));
    }
    return FT_OK;
}
