#include "engine/sfdp.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "engine/flash_part.h"

namespace sfdp {
namespace {

constexpr std::uint32_t kSignature = 0x50444653;  // "SFDP", lowest byte first
constexpr unsigned kMajorRevision = 1;
constexpr std::size_t kRevisionMinorByte = 4;
constexpr std::size_t kRevisionMajorByte = 5;
constexpr std::size_t kHeaderCountByte = 6;

// A parameter header: ID LSB, minor, major, length in DWORDs, a 24-bit pointer, ID MSB.
constexpr std::size_t kIdLsbByte = 0;
constexpr std::size_t kMinorByte = 1;
constexpr std::size_t kMajorByte = 2;
constexpr std::size_t kLengthByte = 3;
constexpr std::size_t kPointerByte = 4;
constexpr std::size_t kIdMsbByte = 7;

constexpr unsigned kDwordBytes = 4;
constexpr unsigned kFirstBasicDwords = 9;  // JESD216: DWORDs 1-9
constexpr unsigned kTimesDwords = 11;      // JESD216A on: DWORDs 10 and 11 give times and the page
constexpr unsigned kQuadDwords = 15;       // DWORD 15: the quad enable requirements
constexpr unsigned kFourByteTableDwords = 2;

// DWORD 1.
constexpr int kAddressShift = 17;
constexpr std::uint32_t kAddressMask = 3;
// DWORD 2: bit 31 clear, the density in bits less one; set, 2^N bits.
constexpr std::uint32_t kDensityExponent = 0x80000000u;
constexpr int kBitsPerByteShift = 3;
// DWORDs 8 and 9: four erase types, each a size exponent and a code.
constexpr unsigned kEraseTypes = 4;
constexpr unsigned kFirstEraseDword = 8;
constexpr int kSmallestEraseExponent = 12;  // 4 KiB
constexpr int kLargestEraseExponent = 18;   // 256 KiB
// DWORD 10: the erase times; DWORD 11: program times and the page size.
constexpr std::uint32_t kFactorMask = 0xF;
constexpr int kPageExponentShift = 4;
constexpr std::uint32_t kPageExponentMask = 0xF;
constexpr int kPageTimeShift = 8;
constexpr std::uint32_t kPageTimeCountMask = 0x1F;
constexpr int kPageTimeUnitShift = 13;
constexpr double kPageTimeUnitsMs[] = {0.008, 0.064};
constexpr int kChipEraseShift = 24;
constexpr std::uint32_t kChipEraseCountMask = 0x1F;
constexpr int kChipEraseUnitShift = 29;
constexpr double kChipEraseUnitsMs[] = {16, 256, 4000, 64000};
constexpr int kFirstEraseTimeShift = 4;
constexpr int kEraseTimeBits = 7;  // a 5-bit count and a 2-bit unit
constexpr std::uint32_t kEraseTimeCountMask = 0x1F;
constexpr int kEraseTimeUnitShift = 5;
constexpr double kEraseTimeUnitsMs[] = {1, 16, 128, 1000};
constexpr std::uint32_t kTwoBitMask = 3;
// DWORD 15.
constexpr int kQuadShift = 20;
constexpr std::uint32_t kQuadMask = 7;
// Its codes: where the quad enable bit lives.
constexpr unsigned kQuadNone = 0;
constexpr unsigned kQuadInStatusBit6 = 2;
constexpr unsigned kQuadInStatus3fBit7 = 3;
constexpr unsigned kReservedQuadCode = 7;
constexpr std::uint8_t kReadStatus2 = 0x35;
constexpr std::uint8_t kReadStatus3f = 0x3F;
constexpr int kQuadBitInStatus2 = 1;
constexpr int kQuadBitInStatus = 6;
constexpr int kQuadBitIn3f = 7;
// The 4-byte address instruction table, DWORD 1: what the part supports.
constexpr std::uint32_t kFourByteReadBit = 1u << 0;      // 0x13
constexpr std::uint32_t kFourByteProgramBit = 1u << 6;   // 0x12
constexpr int kFourByteEraseShift = 9;                   // erase types 1-4, bits 9-12

constexpr std::uint32_t kPageSizes[] = {256, 512};
constexpr std::uint8_t kEraseCodes[] = {0x20, 0x52, 0xD8};
constexpr std::uint8_t kFourByteEraseCodes[] = {0x21, 0x5C, 0xDC};
constexpr std::uint8_t kNoEraseCode = 0xFF;

constexpr std::uint32_t k16MiB = 16u << 20;
constexpr std::uint32_t k64KiB = 64u << 10;
// The ID's capacity byte: 2^N bytes for N of 0x10-0x1F on every maker we know;
// Micron numbers its parts past 32 MiB 0x20 on, for 64 MiB.
constexpr std::uint8_t kSmallestCapacityCode = 0x10;
constexpr std::uint8_t kLargestPowerCode = 0x1F;
constexpr std::uint8_t kMicronAfter32MiB = 0x20;
constexpr std::uint8_t kLargestCapacityCode = 0x22;
constexpr std::uint8_t kMicron = 0x20;
constexpr int kMicron64MiBShift = 26;

std::uint32_t dwordAt(const std::vector<std::uint8_t>& bytes, unsigned dword) {
    const std::size_t at = std::size_t{dword - 1} * kDwordBytes;
    if (at + kDwordBytes > bytes.size()) return 0;
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

const Table* tableOf(const Tables& tables, std::uint16_t id) {
    for (const Table& table : tables.tables) {
        if (table.id == id) return &table;
    }
    return nullptr;
}

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value & 0xFFu);
    return text;
}

std::string sizeText(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

template <typename Codes>
bool known(const Codes& codes, std::uint8_t code) {
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// The size the ID's capacity code stands for; 0 where it follows no rule we know.
std::uint64_t capacityOf(const std::uint8_t* id) {
    const std::uint8_t code = id[2];
    if (code >= kSmallestCapacityCode && code <= kLargestPowerCode) return std::uint64_t{1} << code;
    if (id[0] == kMicron && code >= kMicronAfter32MiB && code <= kLargestCapacityCode) {
        return std::uint64_t{1} << (kMicron64MiBShift + code - kMicronAfter32MiB);
    }
    return 0;
}

void parseDensity(std::uint32_t word, const std::uint8_t* id, Description& d) {
    constexpr int kLargestBitExponent = 63;
    if (word & kDensityExponent) {
        const std::uint32_t exponent = word & ~kDensityExponent;
        d.size = exponent >= kBitsPerByteShift && exponent <= kLargestBitExponent
                     ? std::uint64_t{1} << (exponent - kBitsPerByteShift)
                     : 0;
    } else {
        const std::uint64_t bits = std::uint64_t{word} + 1;
        d.size = bits % 8 == 0 ? bits >> kBitsPerByteShift : 0;
    }
    if (!isPowerOfTwo(d.size) || d.size < k64KiB) {
        d.problems.push_back("the density (DWORD 2, " + hexByte(word >> 24) + "...) is not a power of two of bytes");
        return;
    }
    const std::uint64_t capacity = capacityOf(id);
    if (capacity != 0 && capacity != d.size) {
        d.problems.push_back("the density is " + sizeText(d.size) + ", the ID's capacity code " + hexByte(id[2]) +
                             " says " + sizeText(capacity));
    }
}

void parseErases(const std::vector<std::uint8_t>& basic, Description& d) {
    const std::uint32_t times = d.basicDwords >= kTimesDwords ? dwordAt(basic, kFirstEraseDword + 2) : 0;
    for (unsigned type = 0; type < kEraseTypes; ++type) {
        const std::uint32_t word = dwordAt(basic, kFirstEraseDword + type / 2);
        const unsigned shift = (type % 2) * 16;
        const unsigned exponent = (word >> shift) & 0xFF;
        const std::uint8_t code = static_cast<std::uint8_t>(word >> (shift + 8));
        if (exponent == 0) continue;
        const std::string which = "erase type " + std::to_string(type + 1);
        if (exponent < kSmallestEraseExponent || exponent > kLargestEraseExponent) {
            d.problems.push_back(which + " erases 2^" + std::to_string(exponent) +
                                 " bytes, not 4 KiB to 256 KiB");
            continue;
        }
        if (!known(kEraseCodes, code)) {
            d.problems.push_back(which + " uses " + hexByte(code) + ", not a known erase command");
            continue;
        }
        EraseType erase{type + 1, std::uint32_t{1} << exponent, code, 0, 0};
        if (times != 0) {
            const std::uint32_t field = times >> (kFirstEraseTimeShift + kEraseTimeBits * type);
            erase.typicalMs = ((field & kEraseTimeCountMask) + 1) *
                              kEraseTimeUnitsMs[(field >> kEraseTimeUnitShift) & kTwoBitMask];
        }
        d.erases.push_back(erase);
    }
    if (d.erases.empty() && d.problems.empty()) d.problems.push_back("no erase type is described");
    if (times != 0) d.eraseFactor = 2.0 * ((times & kFactorMask) + 1);
}

void parseProgram(std::uint32_t word, Description& d) {
    d.pageSize = std::uint32_t{1} << ((word >> kPageExponentShift) & kPageExponentMask);
    if (std::find(std::begin(kPageSizes), std::end(kPageSizes), d.pageSize) == std::end(kPageSizes)) {
        d.problems.push_back("the page is " + std::to_string(d.pageSize) + " bytes, not 256 or 512");
    }
    d.programFactor = 2.0 * ((word & kFactorMask) + 1);
    d.pageProgramMs = (((word >> kPageTimeShift) & kPageTimeCountMask) + 1) *
                      kPageTimeUnitsMs[(word >> kPageTimeUnitShift) & 1];
    d.chipEraseMs = (((word >> kChipEraseShift) & kChipEraseCountMask) + 1) *
                    kChipEraseUnitsMs[(word >> kChipEraseUnitShift) & kTwoBitMask];
}

void parseFourByteTable(const Table* table, Description& d) {
    if (table == nullptr) return;
    if (table->bytes.size() < kFourByteTableDwords * kDwordBytes) {
        d.problems.push_back("the 4-byte address instruction table is shorter than two DWORDs");
        return;
    }
    d.fourByteTable = true;
    const std::uint32_t support = dwordAt(table->bytes, 1);
    const std::uint32_t codes = dwordAt(table->bytes, 2);
    d.fourByteRead = (support & kFourByteReadBit) != 0;
    d.fourByteProgram = (support & kFourByteProgramBit) != 0;
    for (EraseType& erase : d.erases) {
        const unsigned type = erase.type - 1;
        if ((support >> (kFourByteEraseShift + type) & 1u) == 0) continue;
        const std::uint8_t code = static_cast<std::uint8_t>(codes >> (8 * type));
        if (code == kNoEraseCode) continue;
        if (!known(kFourByteEraseCodes, code)) {
            d.problems.push_back("the 4-byte erase of type " + std::to_string(type + 1) + " uses " + hexByte(code) +
                                 ", not a known erase command");
            continue;
        }
        erase.fourByteCode = code;
    }
}

void parseBasic(const Table& basic, const std::uint8_t* id, Description& d) {
    d.basicDwords = static_cast<unsigned>(basic.bytes.size() / kDwordBytes);
    if (d.basicDwords < kFirstBasicDwords) {
        d.problems.push_back("the basic flash parameter table has " + std::to_string(d.basicDwords) +
                             " DWORDs, fewer than nine");
        return;
    }
    const std::uint32_t first = dwordAt(basic.bytes, 1);
    d.addressing = static_cast<Addressing>((first >> kAddressShift) & kAddressMask);
    if (d.addressing == Addressing::Reserved) d.problems.push_back("its address bytes (DWORD 1) are a reserved value");
    parseDensity(dwordAt(basic.bytes, 2), id, d);
    parseErases(basic.bytes, d);
    if (d.basicDwords >= kTimesDwords) parseProgram(dwordAt(basic.bytes, kTimesDwords), d);
    if (d.basicDwords >= kQuadDwords) d.quadEnableCode = (dwordAt(basic.bytes, kQuadDwords) >> kQuadShift) & kQuadMask;
    if (d.quadEnableCode == kReservedQuadCode) d.problems.push_back("its quad enable requirement (DWORD 15) is a reserved value");
    if (d.size > k16MiB && d.addressing == Addressing::ThreeOnly) {
        d.problems.push_back("it is " + sizeText(d.size) + " but takes three address bytes only");
    }
}

const char* addressingText(Addressing addressing) {
    switch (addressing) {
        case Addressing::ThreeOnly: return "3-byte addresses";
        case Addressing::ThreeOrFour: return "3- or 4-byte addresses";
        case Addressing::FourOnly: return "4-byte addresses only";
        case Addressing::Reserved: break;
    }
    return "addressing unknown";
}

std::string eraseText(const EraseType& erase) {
    std::string text = sizeText(erase.size) + " (" + hexByte(erase.code);
    if (erase.fourByteCode != 0) text += ", 4-byte " + hexByte(erase.fourByteCode);
    return text + ")";
}

std::string erasesText(const Description& d) {
    std::string text;
    for (const EraseType& erase : d.erases) text += (text.empty() ? "" : ", ") + eraseText(erase);
    return text.empty() ? "none" : text;
}

// The erase code a part of that addressing uses for an erase type.
std::uint8_t codeFor(const EraseType& erase, int addressBytes) {
    return addressBytes == 4 ? erase.fourByteCode : erase.code;
}

RegisterBit quadEnableBit(std::optional<unsigned> code) {
    using In = RegisterBit::In;
    if (!code || *code == kQuadNone) return {};
    if (*code == kQuadInStatusBit6) return {In::Status, kQuadBitInStatus};
    if (*code == kQuadInStatus3fBit7) return {In::Second, kQuadBitIn3f};
    return {In::Second, kQuadBitInStatus2};
}

// The register that holds the quad enable bit besides the status register, or 0.
std::uint8_t secondRegisterFor(std::optional<unsigned> code) {
    if (!code || *code == kQuadNone || *code == kQuadInStatusBit6) return 0;
    return *code == kQuadInStatus3fBit7 ? kReadStatus3f : kReadStatus2;
}

}  // namespace

FT_STATUS read(FlashPart& flash, Tables& tables) {
    tables = Tables{};
    std::vector<std::uint8_t> header(kHeaderBytes);
    if (const FT_STATUS status = flash.readSfdp(header.data(), 0, kHeaderBytes); status != FT_OK) return status;
    const std::uint32_t signature = dwordAt(header, 1);
    if (signature != kSignature) return FT_OK;
    tables.present = true;
    const std::size_t count = std::min<std::size_t>(std::size_t{header[kHeaderCountByte]} + 1, kMostHeaders);
    tables.headers = header;
    tables.headers.resize(kHeaderBytes * (count + 1));
    if (const FT_STATUS status = flash.readSfdp(tables.headers.data() + kHeaderBytes, kHeaderBytes,
                                                static_cast<std::uint32_t>(kHeaderBytes * count));
        status != FT_OK) {
        return status;
    }
    for (std::size_t n = 0; n < count; ++n) {
        const std::uint8_t* at = tables.headers.data() + kHeaderBytes * (n + 1);
        Table table;
        table.id = static_cast<std::uint16_t>(at[kIdMsbByte] << 8 | at[kIdLsbByte]);
        table.minor = at[kMinorByte];
        table.major = at[kMajorByte];
        table.address = std::uint32_t{at[kPointerByte]} | std::uint32_t{at[kPointerByte + 1]} << 8 |
                        std::uint32_t{at[kPointerByte + 2]} << 16;
        table.bytes.resize(std::min<std::size_t>(std::size_t{at[kLengthByte]} * kDwordBytes, kLongestTable));
        if (table.bytes.empty()) continue;
        if (const FT_STATUS status =
                flash.readSfdp(table.bytes.data(), table.address, static_cast<std::uint32_t>(table.bytes.size()));
            status != FT_OK) {
            return status;
        }
        tables.tables.push_back(std::move(table));
    }
    return FT_OK;
}

const EraseType* Description::eraseOf(std::uint32_t bytes) const {
    for (const EraseType& erase : erases) {
        if (erase.size == bytes) return &erase;
    }
    return nullptr;
}

Description parse(const Tables& tables, const std::uint8_t* id) {
    Description d;
    d.present = tables.present;
    if (!tables.present) return d;
    if (tables.headers.size() > kRevisionMajorByte) {
        d.minor = tables.headers[kRevisionMinorByte];
        d.major = tables.headers[kRevisionMajorByte];
    }
    if (d.major != kMajorRevision) {
        d.problems.push_back("its SFDP revision is " + std::to_string(d.major) + "." + std::to_string(d.minor) +
                             ", not 1.x");
        return d;
    }
    const Table* basic = tableOf(tables, kBasicTableId);
    if (basic == nullptr) {
        d.problems.push_back("it has no basic flash parameter table");
        return d;
    }
    parseBasic(*basic, id, d);
    parseFourByteTable(tableOf(tables, kFourByteTableId), d);
    return d;
}

std::vector<std::string> disagreements(const FlashPartInfo& part, const Description& d) {
    std::vector<std::string> lines;
    if (!d.present || d.basicDwords < kFirstBasicDwords) return lines;
    if (d.size != 0 && d.size != part.size) {
        lines.push_back("size: the table says " + sizeText(part.size) + ", the flash says " + sizeText(d.size));
    }
    const EraseType* sector = d.eraseOf(part.sectorSize);
    if (sector == nullptr || codeFor(*sector, part.addressBytes) != part.sectorEraseCode) {
        lines.push_back("sector erase: the table says " + sizeText(part.sectorSize) + " (" +
                        hexByte(part.sectorEraseCode) + "), the flash says " + erasesText(d));
    }
    const bool tableFour = part.addressBytes == 4;
    const bool flashTakesFour = d.addressing == Addressing::ThreeOrFour || d.addressing == Addressing::FourOnly;
    const bool flashNeedsFour = d.addressing == Addressing::FourOnly;
    if ((tableFour && !flashTakesFour) || (!tableFour && flashNeedsFour) ||
        (tableFour && (!d.fourByteRead || !d.fourByteProgram))) {
        lines.push_back(std::string("addressing: the table says ") + (tableFour ? "4-byte commands" : "3-byte addresses") +
                        ", the flash says " + addressingText(d.addressing) +
                        (d.fourByteTable ? "" : " and gives no 4-byte instruction table"));
    }
    return lines;
}

std::uint8_t protectionBitsOf(const Description& d) {
    constexpr std::uint8_t kBlockProtectBits = 0x7C;  // bits 6-2
    constexpr std::uint8_t kStatusBit6 = 0x40;
    return d.quadEnableCode == kQuadInStatusBit6 ? kBlockProtectBits & ~kStatusBit6 : kBlockProtectBits;
}

std::optional<FlashPartInfo> partFrom(const Description& d, const std::uint8_t* id, std::string& why) {
    if (!d.present) {
        why = "it has no SFDP (0x5A reads no signature)";
        return std::nullopt;
    }
    if (!d.problems.empty()) {
        why = "its SFDP does not pass the checks: " + d.problems.front();
        return std::nullopt;
    }
    if (d.size > kLargestFlashSize) {
        why = "it is " + sizeText(d.size) + "; this tool programs flashes of up to " + sizeText(kLargestFlashSize);
        return std::nullopt;
    }
    if (d.pageSize == 0) {
        why = "its SFDP (JESD216 of nine DWORDs) gives no page size";
        return std::nullopt;
    }
    const int addressBytes = d.size > k16MiB || d.addressing == Addressing::FourOnly ? 4 : 3;
    const EraseType* sector = d.eraseOf(kSectorSize);
    if (sector == nullptr || codeFor(*sector, addressBytes) == 0) {
        why = "it describes no 64 KiB erase" + std::string(addressBytes == 4 ? " with four address bytes" : "") +
              " (it describes " + erasesText(d) + "), and this tool erases 64 KiB sectors";
        return std::nullopt;
    }
    if (addressBytes == 4 && (!d.fourByteRead || !d.fourByteProgram)) {
        why = "it needs four address bytes and gives no 4-byte read (0x13) and page program (0x12)";
        return std::nullopt;
    }
    FlashPartInfo part{};
    part.name = "SFDP-described part";
    part.maker = "unknown maker";
    part.manufacturer = id[0];
    part.memoryType = id[1];
    part.capacity = id[2];
    part.size = static_cast<std::uint32_t>(d.size);
    part.sectorSize = kSectorSize;
    part.sectorEraseCode = codeFor(*sector, addressBytes);
    part.pageSize = kPageSize;
    // Times the description does not give are the slowest of any part of the table.
    const double slowest = slowestStep(nullptr);
    part.pageProgram = d.pageProgramMs > 0 ? Milliseconds{d.pageProgramMs, d.pageProgramMs * d.programFactor}
                                           : Milliseconds{slowest, slowest};
    part.sectorErase = sector->typicalMs > 0 ? Milliseconds{sector->typicalMs, sector->typicalMs * d.eraseFactor}
                                             : Milliseconds{slowest, slowest};
    part.chipErase = d.chipEraseMs > 0 ? Milliseconds{d.chipEraseMs, d.chipEraseMs * d.eraseFactor}
                                       : longestOperation();
    part.writeStatus = Milliseconds{slowest, slowest};
    part.protection = ProtectionScheme::Described;
    part.protectionBits = protectionBitsOf(d);
    part.protectAll = 0;
    part.addressBytes = addressBytes;
    if (addressBytes == 4) {
        part.readCode = 0x13;
        part.pageProgramCode = 0x12;
        part.fourByteReads = true;
    }
    part.quadEnable = quadEnableBit(d.quadEnableCode);
    part.describedSecondRegisterCode = secondRegisterFor(d.quadEnableCode);
    return part;
}

std::vector<std::string> describe(const Description& d) {
    std::vector<std::string> lines;
    if (!d.present) return {"SFDP: none (0x5A reads no signature)"};
    lines.push_back("SFDP revision " + std::to_string(d.major) + "." + std::to_string(d.minor) +
                    ", basic flash parameter table of " + std::to_string(d.basicDwords) + " DWORDs" +
                    (d.fourByteTable ? ", 4-byte address instruction table" : ""));
    if (d.size != 0) lines.push_back("  size " + sizeText(d.size) + ", " + addressingText(d.addressing));
    lines.push_back("  erase types: " + erasesText(d));
    if (d.pageSize != 0) lines.push_back("  page " + std::to_string(d.pageSize) + " bytes");
    if (d.pageProgramMs > 0) {
        char text[160];
        std::snprintf(text, sizeof text, "  typical page program %.3f ms, chip erase %.0f ms; maximum factors %.0f (program), %.0f (erase)",
                      d.pageProgramMs, d.chipEraseMs, d.programFactor, d.eraseFactor);
        lines.push_back(text);
    }
    if (d.quadEnableCode) lines.push_back("  quad enable: " + quadEnableText(*d.quadEnableCode));
    for (const std::string& problem : d.problems) lines.push_back("  not believed: " + problem);
    return lines;
}

std::vector<std::string> hexDump(const Tables& tables) {
    std::vector<std::string> lines;
    const auto dump = [&lines](const std::vector<std::uint8_t>& bytes, std::uint32_t address) {
        constexpr std::size_t kPerLine = 16;
        for (std::size_t at = 0; at < bytes.size(); at += kPerLine) {
            char text[32];
            std::snprintf(text, sizeof text, "  %06lx:", static_cast<unsigned long>(address + at));
            std::string line = text;
            for (std::size_t i = at; i < std::min(bytes.size(), at + kPerLine); ++i) {
                std::snprintf(text, sizeof text, " %02x", bytes[i]);
                line += text;
            }
            lines.push_back(line);
        }
    };
    lines.push_back("SFDP header and parameter headers:");
    dump(tables.headers, 0);
    for (const Table& table : tables.tables) {
        char text[96];
        std::snprintf(text, sizeof text, "parameter table %04x, revision %u.%u, %u DWORDs at 0x%06x:", table.id,
                      unsigned{table.major}, unsigned{table.minor}, static_cast<unsigned>(table.bytes.size() / kDwordBytes),
                      static_cast<unsigned>(table.address));
        lines.push_back(text);
        dump(table.bytes, table.address);
    }
    return lines;
}

std::string quadEnableText(unsigned code) {
    switch (code) {
        case 0: return "none (000)";
        case 1: return "bit 1 of status register 2, which a one-byte status write clears (001)";
        case 2: return "bit 6 of the status register (010)";
        case 3: return "bit 7 of status register 2, read with 0x3f, written with 0x3e (011)";
        case 4: return "bit 1 of status register 2, kept by a one-byte status write (100)";
        case 5: return "bit 1 of status register 2, read with 0x35, written with a two-byte 0x01 (101)";
        case 6: return "bit 1 of status register 2, read with 0x35, written with 0x31 (110)";
        default: return "a reserved value (111)";
    }
}

}  // namespace sfdp
