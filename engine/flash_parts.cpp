#include "engine/flash_parts.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr std::uint32_t k64KiB = 64u << 10;
constexpr std::uint32_t k16MiB = 16u << 20;
constexpr std::uint32_t k32MiB = 32u << 20;
constexpr std::uint8_t kSectorErase4Byte = 0xDC;
constexpr std::uint8_t kRead4Byte = 0x13;
constexpr std::uint8_t kPageProgram4Byte = 0x12;
constexpr int kFourAddressBytes = 4;
constexpr std::uint8_t kSectorErase64K = 0xD8;
constexpr std::uint32_t kPage = 256;

// Status register bits the schemes share.
constexpr int kBp0Bit = 2;           // BP2-BP0 at bits 4-2
constexpr std::uint8_t kBp20 = 0x07;  // BP2-BP0 once shifted down
constexpr int kTopBottomBit = 5;      // TB
constexpr int kMicronBp3Bit = 6;
constexpr int kWinbondSecBit = 6;
constexpr std::uint8_t kSchemeBits = 0x7C;  // bits 6-2 in both schemes

// Micron: BP3-BP0 all set. Winbond: BP2-BP0 all set, which protects all whatever SEC and TB.
constexpr std::uint8_t kMicronProtectAll = 0x5C;
constexpr std::uint8_t kWinbondProtectAll = 0x1C;

constexpr unsigned kWinbondAll = 7;        // BP2-BP0 = 111
constexpr unsigned kWinbondLargestLevel = 6;
constexpr std::uint32_t kWinbondBlocks = 256u << 10;  // SEC = 0 counts 256 KiB blocks
constexpr std::uint32_t kWinbondSecSmallest = 4u << 10;
constexpr int kWinbondCmpBit = 6;  // of status register 2
constexpr std::uint8_t kReadStatus2 = 0x35;
constexpr std::uint8_t kReadConfiguration = 0x15;
constexpr std::uint8_t kMacronixBpMask = 0x0F;  // BP3-BP0 once shifted down
constexpr int kMacronixTopBottomBit = 3;        // of the configuration register
constexpr std::uint8_t kMacronixBits = 0x3C;
constexpr std::uint8_t kMacronixProtectAll = 0x3C;
constexpr unsigned kWinbondSecLargestLevel = 4;  // 10X: 32 KiB
constexpr int kSpansionTopBottomBit = 5;           // TBPROT, of the configuration register
constexpr std::uint8_t kSpansionBits = 0x1C;       // BP2-BP0
constexpr std::uint8_t kSpansionProtectAll = 0x1C;
constexpr std::uint8_t kSpansionErrorBits = 0x60;  // P_ERR, E_ERR
constexpr std::uint32_t kSpansionBlocks = 64;      // level 1 protects 1/64 of the flash
// Micron's second generation (MT25Q) sets bit 6 of the fifth identification byte.
constexpr std::uint8_t kMicronGenerationBit = 0x40;
// S25FL128S: the fifth byte is 0x01 for 64 KiB sectors (0x00: uniform 256 KiB sectors).
constexpr std::uint8_t kSpansionSectorsByte = 0xFF;
constexpr std::uint8_t kSpansion64KiBSectors = 0x01;
constexpr std::size_t kExtendedByte = 4;

// Each part's facts from its datasheet. N25Q128A and MT25QL128 answer the same ID and
// share the status register layout (Micron's MT25Q datasheet, table 3); the MT25QL128
// sets bit 6 of its fifth ID byte. N25Q128A times: its datasheet, table 38; MT25QL128
// times: the typical ones its own SFDP table gives (page 120 us, 64 KiB erase 208 ms,
// chip 40 s) with its maximum factors (24 for programs, 10 for erases), status write
// as the N25Q128A. W25Q128JV: Winbond's datasheet rev D, section 9.6; -IQ/-JQ answer
// EF 40 18, -IM/-JM EF 70 18. MX25L12835F: Macronix PM1795 rev 1.1, tables 2, 6 and 7
// and the AC table; it gives no typical status write time, so its maximum stands for
// both. S25FL128S (the 64 KiB sector model, ID 01 20 18 4D 01 80): Infineon 001-98283,
// typical times as its CFI table gives them, maximum ones from its AC table; its
// typical register write time is taken as the maximum. MT25QL256 (20 BA 19): Micron's
// MT25Q datasheet for its 4-byte commands (0x13, 0x12, 0xDC), which need no change
// of address mode, and level 10 of its block protection reaching all 512 sectors;
// its times are taken as the MT25QL128's, the bulk erase twice as long.
constexpr FlashPartInfo kParts[] = {
    {"N25Q128A", "Micron", 0x20, 0xBA, 0x18, k16MiB, k64KiB, kSectorErase64K, kPage, {0.5, 5}, {700, 3000},
     {170000, 250000}, {1.3, 8}, ProtectionScheme::Micron, kSchemeBits, kMicronProtectAll, 0, kMicronGenerationBit, 0},
    {"MT25QL128", "Micron", 0x20, 0xBA, 0x18, k16MiB, k64KiB, kSectorErase64K, kPage, {0.12, 2.88}, {208, 2080},
     {40000, 400000}, {1.3, 8}, ProtectionScheme::Micron, kSchemeBits, kMicronProtectAll, 0, kMicronGenerationBit,
     kMicronGenerationBit},
    {"W25Q128JV", "Winbond", 0xEF, 0x40, 0x18, k16MiB, k64KiB, kSectorErase64K, kPage, {0.7, 3}, {150, 2000},
     {40000, 200000}, {10, 15}, ProtectionScheme::Winbond, kSchemeBits, kWinbondProtectAll},
    {"W25Q128JV-M", "Winbond", 0xEF, 0x70, 0x18, k16MiB, k64KiB, kSectorErase64K, kPage, {0.7, 3}, {150, 2000},
     {40000, 200000}, {10, 15}, ProtectionScheme::Winbond, kSchemeBits, kWinbondProtectAll},
    {"MX25L12835F", "Macronix", 0xC2, 0x20, 0x18, k16MiB, k64KiB, kSectorErase64K, kPage, {0.6, 3}, {340, 2000},
     {72000, 160000}, {40, 40}, ProtectionScheme::Macronix, kMacronixBits, kMacronixProtectAll},
    {"S25FL128S", "Infineon", 0x01, 0x20, 0x18, k16MiB, k64KiB, kSectorErase64K, kPage, {0.256, 0.75}, {256, 650},
     {33000, 165000}, {200, 200}, ProtectionScheme::Spansion, kSpansionBits, kSpansionProtectAll, kSpansionErrorBits,
     kSpansionSectorsByte, kSpansion64KiBSectors},
    {"MT25QL256", "Micron", 0x20, 0xBA, 0x19, k32MiB, k64KiB, kSectorErase4Byte, kPage, {0.12, 2.88}, {208, 2080},
     {80000, 800000}, {1.3, 8}, ProtectionScheme::Micron, kSchemeBits, kMicronProtectAll, 0, kMicronGenerationBit,
     kMicronGenerationBit, kFourAddressBytes, kRead4Byte, kPageProgram4Byte},
};

constexpr bool allFitTheLargest() {
    for (const FlashPartInfo& part : kParts) {
        if (part.size > kLargestFlashSize) return false;
    }
    return true;
}
static_assert(allFitTheLargest(), "kLargestFlashSize is the largest part's size");

unsigned bit(std::uint8_t status, int n) {
    return (status >> n) & 1u;
}

ProtectedRange fromEnd(std::uint32_t size, std::uint32_t flashSize, bool bottom) {
    return {bottom ? 0 : flashSize - size, size};
}

// Micron's and Macronix's: level n > 0 protects 2^(n-1) sectors of 64 KiB, all of
// the flash once that reaches its size.
ProtectedRange sectorsAtEnd(unsigned level, std::uint32_t flashSize, bool bottom) {
    if (level == 0) return {};
    const std::uint64_t sectors = std::uint64_t{1} << (level - 1);
    const std::uint32_t size = static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors * k64KiB, flashSize));
    return fromEnd(size, flashSize, bottom);
}

ProtectedRange micronRange(std::uint8_t status, std::uint32_t flashSize) {
    const unsigned level = (bit(status, kMicronBp3Bit) << 3) | ((status >> kBp0Bit) & kBp20);
    return sectorsAtEnd(level, flashSize, bit(status, kTopBottomBit) != 0);
}

ProtectedRange macronixRange(std::uint8_t status, std::uint8_t configuration, std::uint32_t flashSize) {
    const unsigned level = (status >> kBp0Bit) & kMacronixBpMask;
    return sectorsAtEnd(level, flashSize, bit(configuration, kMacronixTopBottomBit) != 0);
}

// Spansion's: level n of 1-6 protects 2^(n-1) blocks of 256 KiB (1/64 of 16 MiB), 7 all.
ProtectedRange spansionRange(std::uint8_t status, std::uint8_t configuration, std::uint32_t flashSize) {
    const unsigned level = (status >> kBp0Bit) & kBp20;
    if (level == 0) return {};
    if (level == kWinbondAll) return {0, flashSize};
    const std::uint32_t blocks = flashSize / kSpansionBlocks;
    return fromEnd(std::min(blocks << (level - 1), flashSize), flashSize, bit(configuration, kSpansionTopBottomBit) != 0);
}

ProtectedRange winbondRange(std::uint8_t status, std::uint32_t flashSize) {
    const unsigned level = (status >> kBp0Bit) & kBp20;
    const bool bottom = bit(status, kTopBottomBit) != 0;
    if (level == 0) return {};
    if (level == kWinbondAll) return {0, flashSize};
    if (bit(status, kWinbondSecBit) == 0) {
        return fromEnd(std::min(kWinbondBlocks << (std::min(level, kWinbondLargestLevel) - 1), flashSize), flashSize,
                       bottom);
    }
    // SEC: 4, 8, 16 KiB, then 32 KiB for 10X. The table leaves 110 out; it is taken as
    // 32 KiB too, so that a check errs towards protected.
    return fromEnd(kWinbondSecSmallest << (std::min(level, kWinbondSecLargestLevel) - 1), flashSize, bottom);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::uint8_t FlashPartInfo::secondRegisterCode() const {
    switch (protection) {
        case ProtectionScheme::Winbond: return kReadStatus2;
        case ProtectionScheme::Macronix: return kReadConfiguration;
        case ProtectionScheme::Spansion: return kReadStatus2;  // its configuration register
        case ProtectionScheme::Micron: break;
    }
    return 0;
}

ProtectedRange FlashPartInfo::protectedRange(std::uint8_t status, std::uint8_t second) const {
    if (protection == ProtectionScheme::Micron) return micronRange(status, size);
    if (protection == ProtectionScheme::Macronix) return macronixRange(status, second, size);
    if (protection == ProtectionScheme::Spansion) return spansionRange(status, second, size);
    const ProtectedRange range = winbondRange(status, size);
    if (bit(second, kWinbondCmpBit) == 0) return range;
    // The complement of a range at one end is the rest, at the other end.
    if (range.size == 0) return {0, size};
    if (range.size == size) return {};
    return range.first == 0 ? ProtectedRange{range.size, size - range.size} : ProtectedRange{0, range.first};
}

std::vector<std::string> FlashPartInfo::describeProtectionBits(std::uint8_t status, std::uint8_t second) const {
    const auto line = [](const char* name, unsigned value, const char* meaning) {
        return std::string("  ") + name + std::to_string(value) + meaning;
    };
    const std::string bp20 = std::to_string(bit(status, 4)) + std::to_string(bit(status, 3)) +
                             std::to_string(bit(status, 2));
    const char* from = bit(status, kTopBottomBit) ? "  protection counted from the bottom"
                                                   : "  protection counted from the top";
    if (protection == ProtectionScheme::Micron) {
        return {"  bits 6,4,3,2 BP3-BP0  " + std::to_string(bit(status, kMicronBp3Bit)) + bp20,
                line("bit 5 TB   ", bit(status, kTopBottomBit), from)};
    }
    if (protection == ProtectionScheme::Macronix) {
        const bool bottom = bit(second, kMacronixTopBottomBit) != 0;
        return {"  bits 5-2 BP3-BP0  " + std::to_string(bit(status, 5)) + bp20,
                line("bit 6 QE   ", bit(status, 6), "  quad I/O"),
                std::string("  configuration register 0x") + "0123456789abcdef"[second >> 4] +
                    "0123456789abcdef"[second & 15] + ": TB " + (bottom ? "1  protection counted from the bottom"
                                                                         : "0  protection counted from the top")};
    }
    if (protection == ProtectionScheme::Spansion) {
        const bool bottom = bit(second, kSpansionTopBottomBit) != 0;
        return {"  bits 4,3,2 BP2-BP0  " + bp20, line("bit 6 P_ERR", bit(status, 6), "  program error"),
                line("bit 5 E_ERR", bit(status, 5), "  erase error"),
                std::string("  configuration register 0x") + "0123456789abcdef"[second >> 4] +
                    "0123456789abcdef"[second & 15] + ": TBPROT " +
                    (bottom ? "1  protection counted from the bottom" : "0  protection counted from the top") +
                    (bit(second, 1) ? ", QUAD 1" : "")};
    }
    return {"  bits 4,3,2 BP2-BP0  " + bp20, line("bit 5 TB   ", bit(status, kTopBottomBit), from),
            line("bit 6 SEC  ", bit(status, kWinbondSecBit),
                 bit(status, kWinbondSecBit) ? "  protection in 4 KiB steps" : "  protection in 256 KiB blocks"),
            line("status register 2 bit 6 CMP ", bit(second, kWinbondCmpBit),
                 bit(second, kWinbondCmpBit) ? "  the rest of the flash is protected instead" : "")};
}

const FlashPartInfo* findPart(const std::uint8_t* id, std::size_t count) {
    if (count < 3) return nullptr;
    for (const FlashPartInfo& part : kParts) {
        if (part.manufacturer != id[0] || part.memoryType != id[1] || part.capacity != id[2]) continue;
        if (part.extendedMask == 0) return &part;
        if (count > kExtendedByte && (id[kExtendedByte] & part.extendedMask) == part.extendedValue) return &part;
    }
    return nullptr;
}

bool jedecIdInTable(const std::uint8_t* id) {
    return std::any_of(std::begin(kParts), std::end(kParts), [id](const FlashPartInfo& part) {
        return part.manufacturer == id[0] && part.memoryType == id[1] && part.capacity == id[2];
    });
}

const FlashPartInfo* partNamed(const std::string& name) {
    for (const FlashPartInfo& part : kParts) {
        if (lower(part.name) == lower(name)) return &part;
    }
    return nullptr;
}

std::string partNames() {
    std::string names;
    for (const FlashPartInfo& part : kParts) names += (names.empty() ? "" : ", ") + std::string(part.name);
    return names;
}

Milliseconds longestOperation() {
    Milliseconds longest{0, 0};
    for (const FlashPartInfo& part : kParts) {
        longest.typical = std::max(longest.typical, part.chipErase.typical);
        longest.maximum = std::max(longest.maximum, part.chipErase.maximum);
    }
    return longest;
}
