/*
 * Builds the list of channels from two optional texts. Descriptions decide how many channels there
 * are; each then gets a serial, chosen or made from its index, and a location computed from the
 * index alone. Consecutive pairs of indexes form one module.
 */
#include "sim/devices.h"


namespace vornasim {
namespace {

const char* const kDefaultDescriptions[] = {"Vorna Kintex 7 FPGA Module A", "Vorna Kintex 7 FPGA Module B"};
constexpr char kSeparator = ';';
constexpr std::size_t kChannelsPerChip = 2;
// FTDI's Linux library: bus << 12 | device address << 4 | interface number + 1.
constexpr int kLocIdBusShift = 12;
constexpr int kLocIdAddressShift = 4;
constexpr std::size_t kSerialDigits = 6;
const std::string kSerialPrefix = "VK";

// "VK000001A": the module's number, then the channel letter.
std::string serialFor(std::size_t index) {
    std::string number = std::to_string(index / kChannelsPerChip + 1);
    // Index 2 is the first channel of module 2, so it gives VK000002A. A number of more than six
    // digits is kept whole.
    if (number.size() < kSerialDigits) number.insert(0, kSerialDigits - number.size(), '0');
    return kSerialPrefix + number + static_cast<char>('A' + index % kChannelsPerChip);
}

std::uint32_t locIdFor(std::size_t index) {
    // Index 3 has address 2 + 1 = 3 and interface 2, so the result is 0x1032.
    const std::uint32_t address = kFirstModuleAddress + static_cast<std::uint32_t>(index / kChannelsPerChip);
    return std::uint32_t{kModuleBus} << kLocIdBusShift | address << kLocIdAddressShift |
           static_cast<std::uint32_t>(index % kChannelsPerChip + 1);
}

// The items of a ';'-separated list; an empty text is one empty item.
std::vector<std::string> itemsOf(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(kSeparator, start);
        // For the last item `end` is npos, and the huge length makes substr take all that remains.
        // "a;" thus gives "a" and an empty item.
        items.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return items;
        start = end + 1;
    }
}

}  // namespace

std::vector<ChannelIdentity> channelIdentities(const std::optional<std::string>& devices,
                                               const std::optional<std::string>& serials) {
    std::vector<std::string> descriptions;
    // Unset and empty differ: the first gives the default module, the second no channels.
    if (!devices) {
        descriptions.assign(std::begin(kDefaultDescriptions), std::end(kDefaultDescriptions));
    } else if (!devices->empty()) {
        descriptions = itemsOf(*devices);
    }
    const std::vector<std::string> chosenSerials = serials ? itemsOf(*serials) : std::vector<std::string>();
    std::vector<ChannelIdentity> channels;
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        // One place is left for the NUL, so 63 characters of description and 15 of serial remain.
        std::string description = descriptions[i].substr(0, kDescriptionCapacity - 1);
        std::string serial = i < chosenSerials.size() ? chosenSerials[i].substr(0, kSerialCapacity - 1) : serialFor(i);
        channels.push_back({description, serial, locIdFor(i)});
    }
    return channels;
}

}  // namespace vornasim
