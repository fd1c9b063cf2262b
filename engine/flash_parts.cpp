#include "engine/flash_parts.h"

#include "engine/flash_part.h"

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
constexpr int kTopBottomBit = 5;      // TB
constexpr int kMicronBp3Bit = 6;
constexpr int kWinbondSecBit = 6;
constexpr std::uint8_t kSchemeBits = 0x7C;  // bits 6-2 in both schemes

// Micron: BP3-BP0 all set. Winbond: BP2-BP0 all set, which protects all whatever SEC and TB.
constexpr std::uint8_t kMicronProtectAll = 0x5C;
constexpr std::uint8_t kWinbondProtectAll = 0x1C;

// The bits of each scheme's level, BP0 first.
constexpr std::uint8_t kMicronLevelBits = 0x5C;    // BP3 at bit 6, BP2-BP0 at bits 4-2
constexpr std::uint8_t kMacronixLevelBits = 0x3C;  // BP3-BP0 at bits 5-2
constexpr std::uint8_t kWinbondLargeLevelBits = 0x3C;  // the same bits on the W25Q256JV
constexpr std::uint8_t kThreeLevelBits = 0x1C;     // BP2-BP0 at bits 4-2 (Winbond, Infineon)
constexpr unsigned kBp20All = 7;                   // BP2-BP0 = 111 protects everything
constexpr std::uint32_t k256KiB = 256u << 10;      // Winbond's blocks; 1/64 of an S25FL128S
constexpr std::uint32_t kWinbondSecSmallest = 4u << 10;
// SEC: 4, 8, 16 KiB, then 32 KiB for 10X. The table leaves 110 out; it is taken as
// 32 KiB too, so that a check errs towards protected.
constexpr unsigned kWinbondSecLargestLevel = 4;
constexpr int kWinbondCmpBit = 6;  // of status register 2
constexpr int kWinbondLargeTopBottomBit = 6;             // TB of the W25Q256JV
constexpr std::uint8_t kWinbondLargeProtectAll = 0x3C;  // BP3-BP0 set
constexpr std::uint8_t kReadStatus2 = 0x35;
constexpr std::uint8_t kReadConfiguration = 0x15;
constexpr int kMacronixTopBottomBit = 3;        // of the configuration register
constexpr std::uint8_t kMacronixBits = 0x3C;
constexpr std::uint8_t kMacronixProtectAll = 0x3C;
constexpr int kSpansionTopBottomBit = 5;           // TBPROT, of the configuration register
constexpr std::uint8_t kSpansionBits = 0x1C;       // BP2-BP0
constexpr std::uint8_t kSpansionProtectAll = 0x1C;
constexpr std::uint8_t kSpansionErrorBits = 0x60;  // P_ERR, E_ERR
constexpr int kQuadBit = 1;                        // QUAD, of Infineon's configuration register
constexpr int kWinbondQeBit = 1;                   // QE, of Winbond's status register 2
constexpr int kMacronixQeBit = 6;                  // QE, of Macronix's status register
constexpr int kSpansionProgramErrorBit = 6;        // P_ERR
constexpr int kSpansionEraseErrorBit = 5;          // E_ERR

constexpr int kRegisterBits = 8;

using In = RegisterBit::In;

// Micron's N25Q and MT25Q: level n > 0 protects 2^(n-1) sectors of 64 KiB from the top
// (from the bottom with TB), all of the flash once that reaches its size.
constexpr ProtectionLayout micronLayout() {
    ProtectionLayout layout{};
    layout.scheme = ProtectionScheme::Micron;
    layout.levelBits = kMicronLevelBits;
    layout.topBottom = {In::Status, kTopBottomBit};
    layout.block = k64KiB;
    return layout;
}

// Winbond's W25Q-JV: with CMP = 0 and SEC = 0 level n of 1-6 protects 2^(n-1) blocks of
// 256 KiB from the top (bottom with TB), 7 everything; with SEC = 1 levels 1-3 protect
// 4, 8 and 16 KiB and 4-5 32 KiB of the top (bottom) block. CMP (bit 6 of status
// register 2) protects the rest of the flash instead.
constexpr ProtectionLayout winbondLayout() {
    ProtectionLayout layout{};
    layout.scheme = ProtectionScheme::Winbond;
    layout.levelBits = kThreeLevelBits;
    layout.topBottom = {In::Status, kTopBottomBit};
    layout.sectorSteps = {In::Status, kWinbondSecBit};
    layout.complement = {In::Second, kWinbondCmpBit};
    layout.block = k256KiB;
    layout.allFrom = kBp20All;
    layout.sectorStep = kWinbondSecSmallest;
    layout.largestSectorLevel = kWinbondSecLargestLevel;
    layout.secondRegisterCode = kReadStatus2;
    return layout;
}

// Macronix's MX25L: level n of 1-8 protects 2^(n-1) blocks of 64 KiB from the top
// (bottom with TB, bit 3 of the configuration register), 9-15 all of the flash.
constexpr ProtectionLayout macronixLayout() {
    ProtectionLayout layout{};
    layout.scheme = ProtectionScheme::Macronix;
    layout.levelBits = kMacronixLevelBits;
    layout.topBottom = {In::Second, kMacronixTopBottomBit};
    layout.block = k64KiB;
    layout.secondRegisterCode = kReadConfiguration;
    return layout;
}

// Infineon's (Spansion's) S25FL-S: level n of 1-6 protects 2^(n-1) blocks of 256 KiB,
// each a 64th of the 16 MiB S25FL128S (a larger S25FL-S needs a layout of its own),
// from the top (bottom with TBPROT, bit 5 of the configuration register, which is
// one-time programmable and never written), 7 everything. Bits 6 and 5 of the status
// register are the program and erase error flags, not protection.
constexpr ProtectionLayout spansionLayout() {
    ProtectionLayout layout{};
    layout.scheme = ProtectionScheme::Spansion;
    layout.levelBits = kThreeLevelBits;
    layout.topBottom = {In::Second, kSpansionTopBottomBit};
    layout.block = k256KiB;
    layout.allFrom = kBp20All;
    layout.secondRegisterCode = kReadStatus2;  // its configuration register
    return layout;
}

// Winbond's W25Q256JV: with CMP = 0 level n of BP3-BP0 (bits 5-2) protects 2^(n-1)
// blocks of 64 KiB from the top (bottom with TB, bit 6), all of the flash once that
// reaches its size (10 and above); CMP (bit 6 of status register 2) protects the rest.
constexpr ProtectionLayout winbondLargeLayout() {
    ProtectionLayout layout{};
    layout.scheme = ProtectionScheme::WinbondLarge;
    layout.levelBits = kWinbondLargeLevelBits;
    layout.topBottom = {In::Status, kWinbondLargeTopBottomBit};
    layout.complement = {In::Second, kWinbondCmpBit};
    layout.block = k64KiB;
    layout.secondRegisterCode = kReadStatus2;
    return layout;
}

// A Described part's bits protect nothing the tool counts on: no level bits.
constexpr ProtectionLayout describedLayout() {
    ProtectionLayout layout{};
    layout.scheme = ProtectionScheme::Described;
    return layout;
}

constexpr ProtectionLayout kLayouts[] = {micronLayout(),   winbondLayout(),      macronixLayout(),
                                         spansionLayout(), winbondLargeLayout(), describedLayout()};

// Micron's second generation (MT25Q) sets bit 6 of the fifth identification byte.
constexpr std::uint8_t kMicronGenerationBit = 0x40;
// S25FL128S: the fifth byte is 0x01 for 64 KiB sectors (0x00: uniform 256 KiB sectors).
constexpr std::uint8_t kSpansionSectorsByte = 0xFF;
constexpr std::uint8_t kSpansion64KiBSectors = 0x01;
constexpr std::uint8_t kSpansionUniform256KiBSectors = 0x00;
constexpr std::size_t kExtendedByte = 4;

// Each part's facts from its datasheet, the one each row names, field by field.
// Micron N25Q128A datasheet, times from its table 38. It answers the MT25QL128's ID
// and shares its status register layout (Micron's MT25Q datasheet, table 3); bit 6
// of the fifth ID byte is clear.
constexpr FlashPartInfo n25q128a() {
    FlashPartInfo part{};
    part.name = "N25Q128A";
    part.maker = "Micron";
    part.manufacturer = 0x20;
    part.memoryType = 0xBA;
    part.capacity = 0x18;
    part.size = k16MiB;
    part.sectorSize = k64KiB;
    part.sectorEraseCode = kSectorErase64K;
    part.pageSize = kPage;
    part.pageProgram = Milliseconds{0.5, 5};
    part.sectorErase = Milliseconds{700, 3000};
    part.chipErase = Milliseconds{170000, 250000};
    part.writeStatus = Milliseconds{1.3, 8};
    part.protection = ProtectionScheme::Micron;
    part.protectionBits = kSchemeBits;
    part.protectAll = kMicronProtectAll;
    part.extendedMask = kMicronGenerationBit;
    part.extendedValue = 0;
    return part;
}

// Micron MT25QL128 datasheet: typical times as its own SFDP table gives them (page
// 120 us, 64 KiB erase 208 ms, chip 40 s) with its maximum factors (24 for programs,
// 10 for erases); status write as the N25Q128A. Bit 6 of the fifth ID byte is set.
constexpr FlashPartInfo mt25ql128() {
    FlashPartInfo part{};
    part.name = "MT25QL128";
    part.maker = "Micron";
    part.manufacturer = 0x20;
    part.memoryType = 0xBA;
    part.capacity = 0x18;
    part.size = k16MiB;
    part.sectorSize = k64KiB;
    part.sectorEraseCode = kSectorErase64K;
    part.pageSize = kPage;
    part.pageProgram = Milliseconds{0.12, 2.88};
    part.sectorErase = Milliseconds{208, 2080};
    part.chipErase = Milliseconds{40000, 400000};
    part.writeStatus = Milliseconds{1.3, 8};
    part.protection = ProtectionScheme::Micron;
    part.protectionBits = kSchemeBits;
    part.protectAll = kMicronProtectAll;
    part.extendedMask = kMicronGenerationBit;
    part.extendedValue = kMicronGenerationBit;
    return part;
}

// Winbond's Read Unique ID Number (4Bh): four dummy bytes, then the factory-set 64-bit
// number its datasheets call unique to each device.
constexpr std::uint8_t kWinbondReadUniqueId = 0x4B;
constexpr std::uint8_t kWinbondUniqueIdDummyBytes = 4;
constexpr std::uint8_t kWinbondUniqueIdBytes = 8;

constexpr void winbondUniqueId(FlashPartInfo& part) {
    part.uniqueIdCode = kWinbondReadUniqueId;
    part.uniqueIdDummyBytes = kWinbondUniqueIdDummyBytes;
    part.uniqueIdBytes = kWinbondUniqueIdBytes;
}

// Winbond W25Q128JV datasheet rev D, section 9.6: -IQ/-JQ answer EF 40 18.
constexpr FlashPartInfo w25q128jv() {
    FlashPartInfo part{};
    part.name = "W25Q128JV";
    part.maker = "Winbond";
    part.manufacturer = 0xEF;
    part.memoryType = 0x40;
    part.capacity = 0x18;
    part.size = k16MiB;
    part.sectorSize = k64KiB;
    part.sectorEraseCode = kSectorErase64K;
    part.pageSize = kPage;
    part.pageProgram = Milliseconds{0.7, 3};
    part.sectorErase = Milliseconds{150, 2000};
    part.chipErase = Milliseconds{40000, 200000};
    part.writeStatus = Milliseconds{10, 15};
    part.protection = ProtectionScheme::Winbond;
    part.protectionBits = kSchemeBits;
    part.protectAll = kWinbondProtectAll;
    part.quadEnable = {In::Second, kWinbondQeBit};
    winbondUniqueId(part);
    return part;
}

// The same datasheet: -IM/-JM answer EF 70 18.
constexpr FlashPartInfo w25q128jvM() {
    FlashPartInfo part{};
    part.name = "W25Q128JV-M";
    part.maker = "Winbond";
    part.manufacturer = 0xEF;
    part.memoryType = 0x70;
    part.capacity = 0x18;
    part.size = k16MiB;
    part.sectorSize = k64KiB;
    part.sectorEraseCode = kSectorErase64K;
    part.pageSize = kPage;
    part.pageProgram = Milliseconds{0.7, 3};
    part.sectorErase = Milliseconds{150, 2000};
    part.chipErase = Milliseconds{40000, 200000};
    part.writeStatus = Milliseconds{10, 15};
    part.protection = ProtectionScheme::Winbond;
    part.protectionBits = kSchemeBits;
    part.protectAll = kWinbondProtectAll;
    part.quadEnable = {In::Second, kWinbondQeBit};
    winbondUniqueId(part);
    return part;
}

// Macronix MX25L12835F, PM1795 rev 1.1, tables 2, 6 and 7 and the AC table; it gives
// no typical status write time, so its maximum stands for both.
constexpr FlashPartInfo mx25l12835f() {
    FlashPartInfo part{};
    part.name = "MX25L12835F";
    part.maker = "Macronix";
    part.manufacturer = 0xC2;
    part.memoryType = 0x20;
    part.capacity = 0x18;
    part.size = k16MiB;
    part.sectorSize = k64KiB;
    part.sectorEraseCode = kSectorErase64K;
    part.pageSize = kPage;
    part.pageProgram = Milliseconds{0.6, 3};
    part.sectorErase = Milliseconds{340, 2000};
    part.chipErase = Milliseconds{72000, 160000};
    part.writeStatus = Milliseconds{40, 40};
    part.protection = ProtectionScheme::Macronix;
    part.protectionBits = kMacronixBits;
    part.protectAll = kMacronixProtectAll;
    part.quadEnable = {In::Status, kMacronixQeBit};
    return part;
}

// Infineon S25FL128S, 001-98283, the 64 KiB sector model (ID 01 20 18 4D 01 80):
// typical times as its CFI table gives them, maximum ones from its AC table; its
// typical register write time is taken as the maximum.
constexpr FlashPartInfo s25fl128s() {
    FlashPartInfo part{};
    part.name = "S25FL128S";
    part.maker = "Infineon";
    part.manufacturer = 0x01;
    part.memoryType = 0x20;
    part.capacity = 0x18;
    part.size = k16MiB;
    part.sectorSize = k64KiB;
    part.sectorEraseCode = kSectorErase64K;
    part.pageSize = kPage;
    part.pageProgram = Milliseconds{0.256, 0.75};
    part.sectorErase = Milliseconds{256, 650};
    part.chipErase = Milliseconds{33000, 165000};
    part.writeStatus = Milliseconds{200, 200};
    part.protection = ProtectionScheme::Spansion;
    part.protectionBits = kSpansionBits;
    part.protectAll = kSpansionProtectAll;
    part.errorBits = kSpansionErrorBits;
    part.quadEnable = {In::Second, kQuadBit};
    part.statusWriteCarriesSecond = true;  // Infineon's KBA229055
    part.fourByteReads = true;             // 4FAST_READ, 4DOR, 4QOR
    part.extendedMask = kSpansionSectorsByte;
    part.extendedValue = kSpansion64KiBSectors;
    return part;
}

// Micron MT25QL256 (20 BA 19), the MT25Q datasheet: its 4-byte commands (0x13, 0x12,
// 0xDC) need no change of address mode; level 10 of its block protection reaches all
// 512 sectors. Its times are taken as the MT25QL128's, the bulk erase twice as long.
constexpr FlashPartInfo mt25ql256() {
    FlashPartInfo part{};
    part.name = "MT25QL256";
    part.maker = "Micron";
    part.manufacturer = 0x20;
    part.memoryType = 0xBA;
    part.capacity = 0x19;
    part.size = k32MiB;
    part.sectorSize = k64KiB;
    part.sectorEraseCode = kSectorErase4Byte;
    part.pageSize = kPage;
    part.pageProgram = Milliseconds{0.12, 2.88};
    part.sectorErase = Milliseconds{208, 2080};
    part.chipErase = Milliseconds{80000, 800000};
    part.writeStatus = Milliseconds{1.3, 8};
    part.protection = ProtectionScheme::Micron;
    part.protectionBits = kSchemeBits;
    part.protectAll = kMicronProtectAll;
    part.extendedMask = kMicronGenerationBit;
    part.extendedValue = kMicronGenerationBit;
    part.addressBytes = kFourAddressBytes;
    part.fourByteReads = true;
    part.readCode = kRead4Byte;
    part.pageProgramCode = kPageProgram4Byte;
    return part;
}

// Winbond W25Q256JV (EF 40 19, the -IQ/-JQ: QE set as shipped), its datasheet: the
// 4-byte commands 0x13, 0x12 and 0xDC (and 0x21) need no change of address mode;
// times from its AC table (page 0.4/3 ms, 64 KiB block 150/2000 ms, chip 80/400 s,
// status 10/15 ms); BP3-BP0 and TB at bit 6, no SEC; 0x4B with four dummy bytes in
// the 3-byte mode it powers up in.
constexpr FlashPartInfo w25q256jv() {
    FlashPartInfo part{};
    part.name = "W25Q256JV";
    part.maker = "Winbond";
    part.manufacturer = 0xEF;
    part.memoryType = 0x40;
    part.capacity = 0x19;
    part.size = k32MiB;
    part.sectorSize = k64KiB;
    part.sectorEraseCode = kSectorErase4Byte;
    part.pageSize = kPage;
    part.pageProgram = Milliseconds{0.4, 3};
    part.sectorErase = Milliseconds{150, 2000};
    part.chipErase = Milliseconds{80000, 400000};
    part.writeStatus = Milliseconds{10, 15};
    part.protection = ProtectionScheme::WinbondLarge;
    part.protectionBits = kSchemeBits;
    part.protectAll = kWinbondLargeProtectAll;
    part.quadEnable = {In::Second, kWinbondQeBit};
    winbondUniqueId(part);
    part.addressBytes = kFourAddressBytes;
    part.fourByteReads = true;
    part.readCode = kRead4Byte;
    part.pageProgramCode = kPageProgram4Byte;
    return part;
}

// Infineon S25FL128S, the same datasheet, the model of uniform 256 KiB sectors (the
// fifth ID byte 0x00): no 4 KiB parameter sectors, so no 4 KiB erase; a sector erase
// of 520 ms typical, 2600 ms at most; otherwise the 64 KiB model. The runs erase and
// compare 64 KiB sectors: it is read, verified and its registers changed, never
// programmed.
constexpr FlashPartInfo s25fl128s256k() {
    FlashPartInfo part = s25fl128s();
    part.name = "S25FL128S-256K";
    part.sectorSize = k256KiB;
    part.sectorErase = Milliseconds{520, 2600};
    part.extendedValue = kSpansionUniform256KiBSectors;
    return part;
}

constexpr FlashPartInfo kParts[] = {n25q128a(), mt25ql128(), w25q128jv(), w25q128jvM(), mx25l12835f(),
                                    s25fl128s(), s25fl128s256k(), mt25ql256(), w25q256jv()};

// A run programs 256-byte pages and takes no image past the largest flash; it erases
// and compares whole 64 KiB sectors, so a part of larger sectors is one it never
// programs (FlashPartInfo::programmable): the table must agree.
constexpr bool tableFitsTheRuns() {
    std::uint32_t largest = 0;
    for (const FlashPartInfo& part : kParts) {
        if (part.sectorSize % kSectorSize != 0 || part.pageSize != kPageSize) return false;
        largest = part.size > largest ? part.size : largest;
    }
    return largest == kLargestFlashSize;
}
static_assert(tableFitsTheRuns(), "every part erases whole kSectorSize units, programs kPageSize, none exceeds kLargestFlashSize");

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

const ProtectionLayout& layoutOf(ProtectionScheme scheme) {
    for (const ProtectionLayout& layout : kLayouts) {
        if (layout.scheme == scheme) return layout;
    }
    return kLayouts[0];
}

ProtectedRange fromEnd(std::uint32_t size, std::uint32_t flashSize, bool bottom) {
    return {bottom ? 0 : flashSize - size, size};
}

// The level the layout's bits give: BP0 its lowest bit.
unsigned levelOf(std::uint8_t levelBits, std::uint8_t status) {
    unsigned level = 0;
    unsigned weight = 1;
    for (int n = 0; n < kRegisterBits; ++n) {
        if ((levelBits >> n & 1u) == 0) continue;
        if (bit(status, n) != 0) level |= weight;
        weight <<= 1;
    }
    return level;
}

// What the level protects, before any complement.
ProtectedRange levelRange(const ProtectionLayout& layout, std::uint8_t status, std::uint8_t second,
                          std::uint32_t flashSize) {
    const unsigned level = levelOf(layout.levelBits, status);
    if (level == 0) return {};
    if (layout.allFrom != 0 && level >= layout.allFrom) return {0, flashSize};
    const bool bottom = layout.topBottom.isSet(status, second);
    if (layout.sectorSteps.isSet(status, second)) {
        return fromEnd(layout.sectorStep << (std::min(level, layout.largestSectorLevel) - 1), flashSize, bottom);
    }
    const std::uint64_t size = std::uint64_t{layout.block} << (level - 1);
    return fromEnd(static_cast<std::uint32_t>(std::min<std::uint64_t>(size, flashSize)), flashSize, bottom);
}

// The complement of a range at one end is the rest, at the other end.
ProtectedRange complementOf(const ProtectedRange& range, std::uint32_t flashSize) {
    if (range.size == 0) return {0, flashSize};
    if (range.size == flashSize) return {};
    return range.first == 0 ? ProtectedRange{range.size, flashSize - range.size} : ProtectedRange{0, range.first};
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

bool RegisterBit::isSet(std::uint8_t status, std::uint8_t second) const {
    if (in == In::Nowhere) return false;
    return ::bit(in == In::Status ? status : second, bit) != 0;
}

bool FlashPartInfo::programmable() const { return sectorSize == kSectorSize; }

std::uint8_t FlashPartInfo::secondRegisterCode() const {
    return protection == ProtectionScheme::Described ? describedSecondRegisterCode
                                                     : layoutOf(protection).secondRegisterCode;
}

RegisterBit FlashPartInfo::complementBit() const { return layoutOf(protection).complement; }

ProtectedRange FlashPartInfo::protectedRange(std::uint8_t status, std::uint8_t second) const {
    const ProtectionLayout& layout = layoutOf(protection);
    const ProtectedRange range = levelRange(layout, status, second, size);
    return layout.complement.isSet(status, second) ? complementOf(range, size) : range;
}

std::vector<std::string> FlashPartInfo::describeProtectionBits(std::uint8_t status, std::uint8_t second) const {
    const auto line = [](const char* name, unsigned value, const char* meaning) {
        return std::string("  ") + name + std::to_string(value) + meaning;
    };
    const std::string bp20 = std::to_string(bit(status, 4)) + std::to_string(bit(status, 3)) +
                             std::to_string(bit(status, 2));
    const char* from = bit(status, kTopBottomBit) ? "  protection counted from the bottom"
                                                   : "  protection counted from the top";
    if (protection == ProtectionScheme::Described) {
        std::string bits;
        for (int n = kTopBottomBit + 1; n >= kBp0Bit; --n) {
            if (protectionBits >> n & 1u) bits += std::to_string(bit(status, n));
        }
        return {std::string(protectionBits & 0x40 ? "  bits 6-2 " : "  bits 5-2 ") + bits + "  block protection of a part the table does not have: not interpreted"};
    }
    if (protection == ProtectionScheme::WinbondLarge) {
        const char* bottom = bit(status, kWinbondLargeTopBottomBit) ? "  protection counted from the bottom"
                                                                    : "  protection counted from the top";
        return {"  bits 5-2 BP3-BP0  " + std::to_string(bit(status, 5)) + bp20,
                line("bit 6 TB   ", bit(status, kWinbondLargeTopBottomBit), bottom),
                line("status register 2 bit 6 CMP ", bit(second, kWinbondCmpBit),
                     bit(second, kWinbondCmpBit) ? "  the rest of the flash is protected instead" : "")};
    }
    if (protection == ProtectionScheme::Micron) {
        return {"  bits 6,4,3,2 BP3-BP0  " + std::to_string(bit(status, kMicronBp3Bit)) + bp20,
                line("bit 5 TB   ", bit(status, kTopBottomBit), from)};
    }
    if (protection == ProtectionScheme::Macronix) {
        const bool bottom = bit(second, kMacronixTopBottomBit) != 0;
        return {"  bits 5-2 BP3-BP0  " + std::to_string(bit(status, 5)) + bp20,
                line("bit 6 QE   ", bit(status, kMacronixQeBit), "  quad I/O"),
                std::string("  configuration register 0x") + "0123456789abcdef"[second >> 4] +
                    "0123456789abcdef"[second & 15] + ": TB " + (bottom ? "1  protection counted from the bottom"
                                                                         : "0  protection counted from the top")};
    }
    if (protection == ProtectionScheme::Spansion) {
        const bool bottom = bit(second, kSpansionTopBottomBit) != 0;
        return {"  bits 4,3,2 BP2-BP0  " + bp20, line("bit 6 P_ERR", bit(status, kSpansionProgramErrorBit), "  program error"),
                line("bit 5 E_ERR", bit(status, kSpansionEraseErrorBit), "  erase error"),
                std::string("  configuration register 0x") + "0123456789abcdef"[second >> 4] +
                    "0123456789abcdef"[second & 15] + ": TBPROT " +
                    (bottom ? "1  protection counted from the bottom" : "0  protection counted from the top") +
                    (bit(second, kQuadBit) ? ", QUAD 1" : "")};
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

double slowestStep(const FlashPartInfo* part) {
    if (part != nullptr) {
        return std::max({part->pageProgram.maximum, part->sectorErase.maximum, part->writeStatus.maximum});
    }
    double slowest = 0;
    for (const FlashPartInfo& row : kParts) slowest = std::max(slowest, slowestStep(&row));
    return slowest;
}

double slowestChipErase(const FlashPartInfo* part) {
    return part != nullptr ? part->chipErase.maximum : longestOperation().maximum;
}

Milliseconds longestOperation() {
    Milliseconds longest{0, 0};
    for (const FlashPartInfo& part : kParts) {
        longest.typical = std::max(longest.typical, part.chipErase.typical);
        longest.maximum = std::max(longest.maximum, part.chipErase.maximum);
    }
    return longest;
}
