// The modules D2XX's device list shows: each module's channel A (at most kMaxDevices,
// in list order) with its serial as its bytes and its USB location, the other FTDI
// devices, and the channels listed without a name.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "d2xx/cd2xx.h"
#include "engine/module.h"

constexpr std::uint32_t kMaxDevices = 32;

class DeviceList {
public:
    // Reads the device list anew through `d2xx`; what fails goes to `log`, each module
    // found to `found` (its description and D2XX index, as the window lists it).
    FT_STATUS scan(cd2xx& d2xx, const std::function<void(const wxString&)>& log,
                   const std::function<void(const wxString&)>& found);

    // The modules the last scan listed, by position.
    std::uint32_t count() const { return deviceCount; }
    bool lists(int position) const { return position >= 0 && static_cast<std::uint32_t>(position) < deviceCount; }
    const DeviceEntry& at(std::uint32_t position) const { return deviceEntries[position]; }
    // Whether another listed module carries the serial of the one at `position`.
    bool twinOf(int position) const;
    // The modules the last scan found past the kMaxDevices it lists.
    std::uint32_t leftOut() const { return leftOutCount; }
    // The descriptions of the channels the last scan found that are no module's.
    const std::vector<wxString>& others() const { return otherChannels; }
    // Channels listed without a name: FTDI devices this process cannot read, most
    // likely held by another program or by the kernel's serial driver.
    std::uint32_t unnamed() const { return unnamedChannels; }

private:
    void add(const FT_DEVICE_LIST_INFO_NODE& node, std::uint32_t index);

    DeviceEntry deviceEntries[kMaxDevices];
    std::uint32_t deviceCount = 0;
    std::vector<wxString> otherChannels;
    std::uint32_t unnamedChannels = 0;
    std::uint32_t leftOutCount = 0;
};
