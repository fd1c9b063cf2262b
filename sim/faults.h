// Faults on demand, from VORNA_SIM_FAULTS.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "d2xx/ftd2xx_api.h"
#include "sim/entry_points.h"
#include "sim/flash.h"

namespace vornasim {

enum class FaultKind { None, Status, Short, Stall };

struct FaultAction {
    FaultKind kind = FaultKind::None;
    FT_STATUS status = FT_OK;
    std::chrono::milliseconds stall{0};  // for Stall: how long answers are held back
};

class Faults {
public:
    Faults() = default;
    // Malformed entries are reported on standard error and ignored.
    explicit Faults(const std::string& list);

    // Counts a call and says what to do with it.
    FaultAction onCall(EntryPoint entry);
    // The same for a call of the USB door, named as libusb names it; its status is
    // a libusb error code (negative).
    FaultAction onCall(const std::string& usbFunction);
    // From the unplug call on, the module is gone; from the power cut's too.
    bool unplugged() const { return (unplugAt_ != 0 && calls_ >= unplugAt_) || powerCut(); }
    // From the power cut's call on, the module is without power (until a later process).
    bool powerCut() const { return powerCutAt_ != 0 && calls_ >= powerCutAt_; }
    // The call the power was cut at: what a cut's partial results are drawn from.
    std::uint64_t powerCutCall() const { return powerCutAt_; }
    // A module's unplug and power cut strike at their call alone: the module then
    // stays out until the plug file brings it back, and works on from there.
    bool powerCutsNow() const { return powerCutAt_ != 0 && calls_ == powerCutAt_; }
    bool unplugsNow() const { return (unplugAt_ != 0 && calls_ == unplugAt_) || powerCutsNow(); }
    // The calls counted so far, this one included.
    std::uint64_t calls() const { return calls_; }
    // While a stall lasts, nothing the chip sends reaches the host.
    bool stalled() const { return std::chrono::steady_clock::now() < stallUntil_; }
    const FlashFaults& flash() const { return flash_; }
    // The faults of one module (`moduleN:` entries, N counted from 1 as the serials
    // are), counted over the calls on its own channels; null when it has none.
    Faults* ofModule(std::size_t module);
    // The flash faults of a module's channels: everyone's and its own.
    FlashFaults flashOf(std::size_t module);

private:
    struct CallFault {
        EntryPoint entry;
        std::uint64_t n;
        FaultAction action;
    };

    bool parseEntry(const std::string& entry);
    bool parseModuleEntry(const std::string& entry);
    bool parseCallFault(const std::string& entry);

    struct UsbCallFault {
        std::string function;
        std::uint64_t n;
        FaultAction action;
    };

    std::vector<CallFault> callFaults_;
    std::vector<UsbCallFault> usbCallFaults_;
    std::vector<std::pair<std::string, std::uint64_t>> usbCallsOf_;
    std::array<std::uint64_t, kEntryPointCount> callsOf_{};
    std::uint64_t calls_ = 0;
    std::uint64_t unplugAt_ = 0;
    std::uint64_t powerCutAt_ = 0;
    std::chrono::steady_clock::time_point stallUntil_{};
    FlashFaults flash_;
    std::map<std::size_t, std::unique_ptr<Faults>> modules_;  // by module, from 0
};

}  // namespace vornasim
