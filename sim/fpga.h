// The module's Kintex-7 as it configures itself from the flash in master SPI mode:
// it reads from address 0 on one data line, looks for the sync word, follows the
// packets (bus width and read command, IDCODE, WBSTAR and IPROG, the watchdog,
// fallback), and either reaches its START command or fails the way the silicon does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/clock.h"
#include "sim/flash.h"

namespace vornasim {

struct FpgaDevice {
    const char* name;
    std::uint32_t idcode;  // revision bits 31-28 clear
};

// A Kintex-7 by name ("XC7K325T", any case); nothing for another name.
std::optional<FpgaDevice> fpgaNamed(const std::string& name);
// The module's FPGA unless VORNA_SIM_FPGA names another.
constexpr FpgaDevice kDefaultFpga{"XC7K325T", 0x03651093};

// The outcome of one configuration, as flash<i>.boot gives it.
struct BootOutcome {
    bool done = false;                    // DONE went high
    std::uint32_t from = 0;               // where the image it ended in starts
    std::optional<std::uint32_t> idcode;  // what that image wrote to IDCODE
    int width = 1;                        // data lines it read on last
    bool fallback = false;                // it fell back to the image at 0
    std::string reason;                   // why not done; empty when done
};

// Configures from the flash as it stands at `now`, through the flash's own reads.
BootOutcome configureFromFlash(Flash& flash, const FpgaDevice& device, Picos now);

// One JSON object: {"done":true,"from":0,"idcode":"0x03651093","width":4,"fallback":false,"reason":""}.
std::string bootJson(const BootOutcome& outcome);

}  // namespace vornasim
