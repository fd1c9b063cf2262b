// The FT2232H's descriptors: one configuration, interfaces A and B with a bulk
// endpoint pair each, 512-byte packets at high speed; strings from the module.
#include <cstring>

#include "sim/usb/usb_door.h"

namespace vornasim::usb {
namespace {

constexpr std::uint8_t kDeviceDescriptorLength = 18;
constexpr std::uint8_t kConfigDescriptorLength = 9;
constexpr std::uint8_t kInterfaceDescriptorLength = 9;
constexpr std::uint8_t kEndpointDescriptorLength = 7;
constexpr std::uint16_t kUsb20 = 0x0200;
constexpr std::uint8_t kControlPacketSize = 64;
constexpr std::uint16_t kBulkPacketSize = 512;
constexpr std::uint8_t kSelfPoweredNo = 0x80;  // bus powered
constexpr std::uint8_t kMaxPower = 250;        // 500 mA in 2 mA units
constexpr std::uint8_t kVendorSpecific = 0xFF;
constexpr std::uint8_t kManufacturerString = 1;
constexpr std::uint8_t kProductString = 2;
constexpr std::uint8_t kSerialString = 3;
constexpr std::uint16_t kEnglishUs = 0x0409;
const char kManufacturer[] = "FTDI";
// Endpoints of interface A, then B: IN, OUT.
constexpr std::uint8_t kEndpoints[kInterfaces][2] = {{0x81, 0x02}, {0x83, 0x04}};

void put16(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// "Vorna Kintex 7 FPGA Module A" lists channel A of the product "Vorna Kintex 7 FPGA Module".
std::string withoutChannelLetter(const std::string& text, char letter, const char* separator) {
    const std::string suffix = std::string(separator) + letter;
    if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return text.substr(0, text.size() - suffix.size());
    }
    return text;
}

}  // namespace

std::vector<std::uint8_t> deviceDescriptorBytes() {
    std::vector<std::uint8_t> bytes = {kDeviceDescriptorLength, LIBUSB_DT_DEVICE};
    put16(bytes, kUsb20);
    bytes.insert(bytes.end(), {0, 0, 0, kControlPacketSize});  // class from the interfaces
    put16(bytes, kVendorFtdi);
    put16(bytes, kProductFt2232h);
    put16(bytes, kReleaseFt2232h);
    bytes.insert(bytes.end(), {kManufacturerString, kProductString, kSerialString, 1});
    return bytes;
}

std::vector<std::uint8_t> configDescriptorBytes() {
    const std::uint16_t total = kConfigDescriptorLength +
                                kInterfaces * (kInterfaceDescriptorLength + 2 * kEndpointDescriptorLength);
    std::vector<std::uint8_t> bytes = {kConfigDescriptorLength, LIBUSB_DT_CONFIG};
    put16(bytes, total);
    bytes.insert(bytes.end(), {kInterfaces, 1, 0, kSelfPoweredNo, kMaxPower});
    for (std::uint8_t i = 0; i < kInterfaces; ++i) {
        bytes.insert(bytes.end(), {kInterfaceDescriptorLength, LIBUSB_DT_INTERFACE, i, 0, 2, kVendorSpecific,
                                   kVendorSpecific, kVendorSpecific, kProductString});
        for (std::uint8_t endpoint : kEndpoints[i]) {
            bytes.insert(bytes.end(), {kEndpointDescriptorLength, LIBUSB_DT_ENDPOINT, endpoint,
                                       LIBUSB_TRANSFER_TYPE_BULK});
            put16(bytes, kBulkPacketSize);
            bytes.push_back(0);
        }
    }
    return bytes;
}

std::string stringDescriptor(Sim& sim, const libusb_device* device, std::uint8_t index) {
    const Channel* channel = channelOf(sim, device, 0);
    if (channel == nullptr) return {};
    switch (index) {
        case kManufacturerString: return kManufacturer;
        case kProductString: return withoutChannelLetter(channel->identity.description, 'A', " ");
        case kSerialString: return withoutChannelLetter(channel->identity.serial, 'A', "");
        default: return {};
    }
}

std::vector<std::uint8_t> stringDescriptorBytes(Sim& sim, const libusb_device* device, std::uint8_t index) {
    if (index == 0) {
        std::vector<std::uint8_t> bytes = {4, LIBUSB_DT_STRING};
        put16(bytes, kEnglishUs);
        return bytes;
    }
    const std::string text = stringDescriptor(sim, device, index);
    if (text.empty()) return {};
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
    for (const char c : text) put16(bytes, static_cast<std::uint8_t>(c));  // UTF-16LE
    return bytes;
}

}  // namespace vornasim::usb
