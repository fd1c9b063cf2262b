// The module's channels as D2XX lists them, from VORNA_SIM_DEVICES or the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vornasim {

constexpr std::uint32_t kDeviceTypeFt2232h = 6;
constexpr std::uint32_t kDeviceIdFt2232h = 0x04036010;  // VID 0403, PID 6010
constexpr std::size_t kDescriptionCapacity = 64;          // with the NUL
constexpr std::size_t kSerialCapacity = 16;               // with the NUL
// Where the modules sit on USB: bus 1, module m at address 2 + m (1 is the root hub).
constexpr std::uint8_t kModuleBus = 1;
constexpr std::uint8_t kFirstModuleAddress = 2;
constexpr std::size_t kChannelsPerModule = 2;  // A and B

struct ChannelIdentity {
    std::string description;
    std::string serial;
    std::uint32_t locId;  // as FTDI's Linux library makes it: bus, address, interface
};

// One entry per D2XX index. `devices` is the variable's value: descriptions
// separated by ';', empty for none; unset gives one FT2232H module, A and B.
// `serials`, when set: the serials the channels list, in index order, separated by
// ';' (an empty item is an empty serial); channels past its end keep their own.
std::vector<ChannelIdentity> channelIdentities(const std::optional<std::string>& devices,
                                               const std::optional<std::string>& serials = std::nullopt);

}  // namespace vornasim
