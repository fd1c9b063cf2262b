// Finding the modules: every D2XX channel whose description names a module's channel A.
#include <cstring>
#include <vector>

#include "engine/device_list.h"
#include "engine/shown_text.h"

namespace {

constexpr char kModuleDescription[] = "Vorna Kintex 7 FPGA Module A";
// Any channel of a module, A or the others: not "another device".
constexpr char kModuleName[] = "Vorna Kintex 7 FPGA Module";
// The listed description drops the channel letter: "Vorna Kintex 7 FPGA Module ".
constexpr std::size_t kDescriptionCut = 27;

}  // namespace

FT_STATUS DeviceList::scan(cd2xx& d2xx, const std::function<void(const wxString&)>& log,
                           const std::function<void(const wxString&)>& found) {
    if (!d2xx.loadedWhole()) return d2xx.entryMissing("FT_GetDeviceInfoList");

    std::uint32_t count = 0;
    FT_STATUS status = d2xx.createDeviceInfoList(count);
    if (status != FT_OK) {
        log("FT_CreateDeviceInfoList failed...");
        return status;
    }
    deviceCount = 0;
    otherChannels.clear();
    unnamedChannels = 0;
    leftOutCount = 0;
    if (count == 0) return FT_OK;

    std::vector<FT_DEVICE_LIST_INFO_NODE> list(count);
    status = d2xx.getDeviceInfoList(list.data(), count);
    if (status != FT_OK) {
        log("FT_GetDeviceInfoList failed...");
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
            ++leftOutCount;
            continue;
        }
        description[kDescriptionCut] = '\0';
        add(list[i], i);
        if (found) found(deviceEntries[deviceCount - 1].description + wxString::Format(" %x", i));
    }
    if (leftOutCount > 0) {
        log(wxString::Format("Only the first %u modules are listed, %u more were ignored...", kMaxDevices,
                             leftOutCount));
    }
    return FT_OK;
}

void DeviceList::add(const FT_DEVICE_LIST_INFO_NODE& node, std::uint32_t index) {
    DeviceEntry& entry = deviceEntries[deviceCount++];
    entry.description = shown::text(node.Description);
    entry.d2xxIndex = index;
    char serial[sizeof node.SerialNumber];
    std::memcpy(serial, node.SerialNumber, sizeof serial);
    serial[sizeof serial - 1] = '\0';
    entry.serialBytes = serial;
    entry.serial = shown::text(serial);
    entry.location = node.LocId;
    entry.busy = (node.Flags & FT_FLAGS_OPENED) != 0;
}

bool DeviceList::twinOf(int position) const {
    if (!lists(position)) return false;
    for (std::uint32_t i = 0; i < deviceCount; ++i) {
        if (static_cast<int>(i) != position && deviceEntries[i].serialBytes == deviceEntries[position].serialBytes) {
            return true;
        }
    }
    return false;
}
