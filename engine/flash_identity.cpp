#include "engine/flash_identity.h"

#include "engine/flash_part.h"

namespace {

struct KnownFamily {
    std::uint8_t manufacturer;
    std::uint8_t memoryType;
    const char* maker;
    const char* family;
};

const KnownFamily kFamilies[] = {
    {0x20, 0xBA, "Micron", "N25Q (3 V)"},
    {0x20, 0xBB, "Micron", "N25Q (1.8 V)"},
    {0x20, 0x20, "Micron", "M25P"},
    {0x20, 0x71, "Micron", "M25PX"},
    {0x01, 0x20, "Spansion/Infineon", "S25FL-S"},
    {0x01, 0x02, "Spansion/Infineon", "S25FL-S"},
    {0x01, 0x60, "Spansion/Infineon", "S25FL-L"},
    {0xEF, 0x40, "Winbond", "W25Q"},
    {0xEF, 0x60, "Winbond", "W25Q (1.8 V)"},
    {0xEF, 0x70, "Winbond", "W25Q-JV"},
    {0xC2, 0x20, "Macronix", "MX25L"},
    {0xC2, 0x25, "Macronix", "MX25U (1.8 V)"},
};

const char* makerName(std::uint8_t manufacturer) {
    for (const KnownFamily& f : kFamilies) {
        if (f.manufacturer == manufacturer) return f.maker;
    }
    return nullptr;
}

// Capacity codes are powers of two in bytes: 0x18 is 16 MiB. Spansion's 0x02 type
// numbers its 256 Mbit part 0x19 the same way.
wxString capacityText(std::uint8_t code) {
    constexpr std::uint8_t kSmallest = 0x10;  // 64 KiB
    constexpr std::uint8_t kLargest = 0x22;   // 16 GiB
    if (code < kSmallest || code > kLargest) return wxString::Format("capacity code 0x%02x", code);
    const unsigned long long bytes = 1ull << code;
    if (bytes >= (1ull << 30)) return wxString::Format("%llu GiB", bytes >> 30);
    if (bytes >= (1ull << 20)) return wxString::Format("%llu MiB", bytes >> 20);
    return wxString::Format("%llu KiB", bytes >> 10);
}

wxString rawBytes(const std::uint8_t* id, std::size_t count) {
    wxString text;
    for (std::size_t i = 0; i < count; ++i) text += wxString::Format(i ? " %02x" : "%02x", id[i]);
    return text;
}

}  // namespace

wxString describeIdentification(const std::uint8_t* id, std::size_t count) {
    constexpr std::size_t kJedecBytes = 3;
    const wxString raw = rawBytes(id, count < kJedecBytes ? count : kJedecBytes);
    if (count < kJedecBytes) return "unknown part, ID " + raw;
    if (const FlashPartInfo* part = findPart(id, count)) {
        return wxString::Format("%s %s, %s (ID %s)", part->maker, part->name, capacityText(id[2]), raw);
    }
    for (const KnownFamily& f : kFamilies) {
        if (f.manufacturer == id[0] && f.memoryType == id[1]) {
            return wxString::Format("%s %s, %s (ID %s)", f.maker, f.family, capacityText(id[2]), raw);
        }
    }
    if (const char* maker = makerName(id[0])) {
        return wxString::Format("%s, unknown part (ID %s)", maker, raw);
    }
    if (id[0] == 0x00 || id[0] == 0xFF) return "no flash answers (ID " + raw + ")";
    return "unknown part (ID " + raw + ")";
}

std::vector<wxString> describeStatusRegister(std::uint8_t status, const FlashPartInfo* part, std::uint8_t status2) {
    const auto bit = [status](int n) { return (status >> n) & 1; };
    std::vector<wxString> lines;
    lines.push_back(wxString::Format("status register 0x%02x", status));
    lines.push_back(wxString::Format("  bit 0 WIP  %d  %s", bit(0), bit(0) ? "busy: an erase or program is running" : "idle"));
    lines.push_back(wxString::Format("  bit 1 WEL  %d  write %s", bit(1), bit(1) ? "enabled" : "disabled"));
    if (part == nullptr) {
        lines.push_back("  protected: unknown, the part is not one this tool knows");
        return lines;
    }
    for (const std::string& line : part->describeProtectionBits(status, status2)) {
        lines.push_back(wxString::FromUTF8(line));
    }
    lines.push_back(wxString::Format("  bit 7 SRWD %d  status register %s", bit(7), bit(7) ? "locked while W# is low" : "writable"));
    if (part->protection == ProtectionScheme::Described) {
        lines.push_back((status & part->protectionBits) != 0 ? "  protected: unknown, a block-protect bit is set"
                                                              : "  protected: nothing, no block-protect bit is set");
        return lines;
    }
    const ProtectedRange range = part->protectedRange(status, status2);
    const unsigned sectors = part->size / kSectorSize;
    if (range.size == 0) {
        lines.push_back("  protected: nothing");
    } else if (range.size % kSectorSize != 0) {
        lines.push_back(wxString::Format("  protected: %u KiB, 0x%06x-0x%06x", range.size >> 10, range.first,
                                         range.first + range.size - 1));
    } else {
        const unsigned protectedSectors = range.size / kSectorSize;
        lines.push_back(wxString::Format("  protected: %u of %u sectors, 0x%06x-0x%06x%s", protectedSectors, sectors,
                                         range.first, range.first + range.size - 1,
                                         protectedSectors == sectors ? " (the whole flash)" : ""));
    }
    return lines;
}
