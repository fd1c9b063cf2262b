// The FT2232H's descriptors: one configuration, interfaces A and B with a bulk
// endpoint pair each, 512-byte packets at high speed; strings from the module.
#include <algorithm>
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
constexpr std::uint16_t kFullSpeedBulkPacketSize = 64;
constexpr std::uint8_t kDeviceQualifierLength = 10;
constexpr std::uint8_t kDeviceQualifierType = 6;
constexpr std::uint8_t kOtherSpeedConfigType = 7;
constexpr std::uint8_t kSelfPoweredNo = 0x80;  // bus powered
constexpr std::uint8_t kMaxPower = 250;        // 500 mA in 2 mA units
constexpr std::uint8_t kVendorSpecific = 0xFF;
constexpr std::uint8_t kManufacturerString = 1;
constexpr std::uint8_t kProductString = 2;
constexpr std::uint8_t kSerialString = 3;
constexpr std::uint16_t kEnglishUs = 0x0409;
const char kManufacturer[] = "FTDI";
// The FT2232H's 93C56 EEPROM, 128 words, as FTDI's tools program it (byte offsets).
constexpr std::size_t kEepromBytes = 256;
constexpr std::size_t kEepromVendor = 0x02;
constexpr std::size_t kEepromProduct = 0x04;
constexpr std::size_t kEepromRelease = 0x06;
constexpr std::size_t kEepromPowerFlags = 0x08;
constexpr std::size_t kEepromMaxPower = 0x09;
constexpr std::size_t kEepromChipFlags = 0x0A;
constexpr std::uint8_t kUseSerialNumber = 0x08;
constexpr std::size_t kEepromStringPointers = 0x0E;
constexpr std::size_t kEepromChipType = 0x18;
constexpr std::uint8_t kEeprom93c56 = 0x56;
constexpr std::size_t kEepromStrings = 0x9A;
constexpr std::uint8_t kEepromTerminatorBytes = 2;
constexpr std::uint16_t kEepromChecksumSeed = 0xAAAA;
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

std::vector<std::uint8_t> deviceQualifierBytes() {
    // What the device would be at the other speed: the same class, packet size and configurations.
    std::vector<std::uint8_t> bytes = {kDeviceQualifierLength, kDeviceQualifierType};
    put16(bytes, kUsb20);
    bytes.insert(bytes.end(), {0, 0, 0, kControlPacketSize, 1, 0});
    return bytes;
}

std::vector<std::uint8_t> configDescriptorBytes(bool otherSpeed) {
    const std::uint16_t total = kConfigDescriptorLength +
                                kInterfaces * (kInterfaceDescriptorLength + 2 * kEndpointDescriptorLength);
    const std::uint16_t bulkPacketSize = otherSpeed ? kFullSpeedBulkPacketSize : kBulkPacketSize;
    std::vector<std::uint8_t> bytes = {kConfigDescriptorLength,
                                       otherSpeed ? kOtherSpeedConfigType : std::uint8_t{LIBUSB_DT_CONFIG}};
    put16(bytes, total);
    bytes.insert(bytes.end(), {kInterfaces, 1, 0, kSelfPoweredNo, kMaxPower});
    for (std::uint8_t i = 0; i < kInterfaces; ++i) {
        bytes.insert(bytes.end(), {kInterfaceDescriptorLength, LIBUSB_DT_INTERFACE, i, 0, 2, kVendorSpecific,
                                   kVendorSpecific, kVendorSpecific, kProductString});
        for (std::uint8_t endpoint : kEndpoints[i]) {
            bytes.insert(bytes.end(), {kEndpointDescriptorLength, LIBUSB_DT_ENDPOINT, endpoint,
                                       LIBUSB_TRANSFER_TYPE_BULK});
            put16(bytes, bulkPacketSize);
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

std::vector<std::uint8_t> eepromBytes(Sim& sim, const libusb_device* device) {
    std::vector<std::uint8_t> image(kEepromBytes, 0);
    const auto put = [&](std::size_t at, std::uint16_t value) {
        image[at] = static_cast<std::uint8_t>(value & 0xFF);
        image[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    // Both channels UART, as shipped: the MPSSE is chosen at run time.
    put(kEepromVendor, kVendorFtdi);
    put(kEepromProduct, kProductFt2232h);
    put(kEepromRelease, kReleaseFt2232h);
    image[kEepromPowerFlags] = kSelfPoweredNo;
    image[kEepromMaxPower] = kMaxPower;
    image[kEepromChipFlags] = kUseSerialNumber;
    image[kEepromChipType] = kEeprom93c56;
    // The strings as string descriptors, one after the other, each named by its byte
    // offset and length; cut where the part runs out of room before the checksum.
    std::size_t at = kEepromStrings;
    const std::size_t end = kEepromBytes - 2 * kEepromTerminatorBytes;
    std::size_t pointer = kEepromStringPointers;
    for (const std::uint8_t index : {kManufacturerString, kProductString, kSerialString}) {
        std::string text = stringDescriptor(sim, device, index);
        text.resize(std::min(text.size(), (end - at - 2) / 2));
        image[pointer++] = static_cast<std::uint8_t>(at);
        image[pointer++] = static_cast<std::uint8_t>(2 + 2 * text.size());
        image[at++] = static_cast<std::uint8_t>(2 + 2 * text.size());
        image[at++] = LIBUSB_DT_STRING;
        for (const char c : text) {
            put(at, static_cast<std::uint8_t>(c));
            at += 2;
        }
    }
    image[at++] = kEepromTerminatorBytes;  // an empty string descriptor closes the list
    image[at] = LIBUSB_DT_STRING;
    // FTDI's checksum over every word but the last, which holds it.
    std::uint16_t checksum = kEepromChecksumSeed;
    for (std::size_t word = 0; word + 2 < kEepromBytes; word += 2) {
        checksum ^= static_cast<std::uint16_t>(image[word] | image[word + 1] << 8);
        checksum = static_cast<std::uint16_t>(checksum << 1 | checksum >> 15);
    }
    put(kEepromBytes - 2, checksum);
    return image;
}

}  // namespace vornasim::usb
