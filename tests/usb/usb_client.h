// What the USB door's tests say to an FT2232H over libusb: FTDI's vendor requests and
// interface A's endpoints.
#pragma once

#include <cstdint>

namespace usbtest {

constexpr std::uint8_t kVendorOut = 0x40;
constexpr std::uint8_t kVendorIn = 0xC0;
constexpr std::uint8_t kReset = 0x00;
constexpr std::uint8_t kSetLatency = 0x09;
constexpr std::uint8_t kGetLatency = 0x0A;
constexpr std::uint8_t kSetBitMode = 0x0B;
constexpr std::uint16_t kMpsse = 0x0200;
constexpr std::uint16_t kInterfaceA = 1;
constexpr unsigned char kOutA = 0x02;
constexpr unsigned char kInA = 0x81;
constexpr unsigned int kTimeoutMs = 1000;

}  // namespace usbtest
