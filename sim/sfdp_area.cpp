#include "sim/sfdp_area.h"

#include <algorithm>
#include <cmath>

#include "sim/flash.h"

namespace vornasim {
namespace {

constexpr std::uint8_t kSignature[] = {'S', 'F', 'D', 'P'};
constexpr std::uint8_t kMinorRevision = 6;  // JESD216B
constexpr std::uint8_t kMajorRevision = 1;
constexpr std::uint8_t kUnused = 0xFF;
constexpr std::uint8_t kBasicId = 0x00;
constexpr std::uint8_t kFourByteId = 0x84;
constexpr std::uint8_t kJedecIdMsb = 0xFF;
constexpr std::uint8_t kBasicDwords = 16;
constexpr std::uint8_t kFourByteDwords = 2;
constexpr std::uint8_t kFourByteTableMinor = 0;
constexpr std::uint32_t kBasicTableAt = 0x30;
constexpr std::uint32_t kFourByteTableAt = kBasicTableAt + kBasicDwords * 4;

constexpr std::uint8_t kSubsectorEraseCode = 0x20;
constexpr std::uint8_t kSectorEraseCode = 0xD8;
constexpr std::uint8_t kSubsectorErase4Code = 0x21;
constexpr std::uint8_t kSectorErase4Code = 0xDC;
constexpr std::uint8_t kNoCode = 0xFF;

// DWORD 1: 4 KiB erase (bits 1-0 01, the code in 15-8), a write buffer of 64 bytes
// or more (bit 2), the address bytes (18-17); no fast reads; bits 31-23 reserved.
constexpr std::uint32_t kHas4KiBErase = 0x1;
constexpr std::uint32_t kNo4KiBErase = 0x3;
constexpr std::uint32_t kWriteBuffer = 1u << 2;
constexpr int kEraseCodeShift = 8;
constexpr int kAddressShift = 17;
constexpr std::uint32_t kThreeOrFourBytes = 1;
constexpr std::uint32_t kReservedHigh = 0xFF800000u;
// DWORDs 5-7: no 2-2-2 or 4-4-4 reads, their reserved bits set.
constexpr std::uint32_t kNoDualQuadAll = 0xFFFFFFEEu;
constexpr std::uint32_t kNoReadParameters = 0x0000FFFFu;
// DWORD 12: bit 31 set, no suspend; DWORD 14: bit 31 set, no deep power-down, busy
// polled with 0x05 (bit 2) and, on Micron's, the flag status 0x70 (bit 3).
constexpr std::uint32_t kNoSuspend = 0x80000000u;
constexpr std::uint32_t kNoDeepPowerDown = 0x80000000u;
constexpr std::uint32_t kPollsStatus = 1u << 2;
constexpr std::uint32_t kPollsFlagStatus = 1u << 3;
// DWORD 15: the quad enable requirements in bits 22-20.
constexpr int kQuadShift = 20;
// DWORD 16: dedicated 4-byte instructions (bit 29 of the entry methods); a
// non-volatile status register written after 0x06 (bit 0).
constexpr std::uint32_t kDedicatedFourByte = 1u << 29;
constexpr std::uint32_t kNonVolatileStatus = 1u;
// The 4-byte table's DWORD 1: 0x13 (bit 0), 0x12 (bit 6), erase types 1-4 (9-12).
constexpr std::uint32_t kRead4 = 1u << 0;
constexpr std::uint32_t kProgram4 = 1u << 6;
constexpr int kErase4Shift = 9;

// Time fields: a count of 1-32 (stored less one) of the smallest unit that holds it.
constexpr unsigned kMostCount = 32;
constexpr double kEraseUnitsMs[] = {1, 16, 128, 1000};
constexpr double kPageUnitsMs[] = {0.008, 0.064};
constexpr double kChipUnitsMs[] = {16, 256, 4000, 64000};
constexpr unsigned kLargestFactorField = 15;  // the maximum is 2 (N + 1) times the typical

template <std::size_t N>
std::uint32_t timeField(double ms, const double (&units)[N], unsigned countBits) {
    for (std::size_t unit = 0; unit < N; ++unit) {
        const double count = std::ceil(ms / units[unit] - 1e-9);
        if (count <= kMostCount) {
            return static_cast<std::uint32_t>(std::max(count, 1.0) - 1) | static_cast<std::uint32_t>(unit) << countBits;
        }
    }
    return (kMostCount - 1) | static_cast<std::uint32_t>(N - 1) << countBits;
}

std::uint32_t factorField(Picos typical, Picos maximum) {
    const double ratio = static_cast<double>(maximum) / static_cast<double>(std::max<Picos>(typical, 1));
    const double field = std::ceil(ratio / 2 - 1 - 1e-9);
    return static_cast<std::uint32_t>(std::clamp(field, 0.0, double{kLargestFactorField}));
}

double ms(Picos picos) { return static_cast<double>(picos) / 1e9; }

unsigned exponentOf(std::uint32_t bytes) {
    unsigned exponent = 0;
    while ((std::uint32_t{1} << exponent) < bytes) ++exponent;
    return exponent;
}

void put(std::vector<std::uint8_t>& area, std::uint32_t at, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) area[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

std::uint32_t sectorDescribed(const FlashModel& m) {
    return m.sfdp.sectorErase != 0 ? m.sfdp.sectorErase : m.sectorEraseSize;
}

std::vector<std::uint32_t> basicTable(const FlashModel& m) {
    std::vector<std::uint32_t> dwords(kBasicDwords, 0);
    const bool subsector = m.subsectorErase;
    dwords[0] = (subsector ? kHas4KiBErase : kNo4KiBErase) | kWriteBuffer |
                std::uint32_t{subsector ? kSubsectorEraseCode : kNoCode} << kEraseCodeShift |
                (m.fourByteCommands ? kThreeOrFourBytes << kAddressShift : 0) | kReservedHigh;
    dwords[1] = m.size * 8u - 1;  // the density in bits, less one
    dwords[4] = kNoDualQuadAll;
    dwords[5] = kNoReadParameters;
    dwords[6] = kNoReadParameters;
    // Erase type 1 the 4 KiB one where the part has it, then the sector's.
    std::uint32_t types = 0;
    unsigned count = 0;
    if (subsector) types |= (exponentOf(kSubsectorSize) | std::uint32_t{kSubsectorEraseCode} << 8) << (16 * count++);
    types |= (exponentOf(sectorDescribed(m)) | std::uint32_t{kSectorEraseCode} << 8) << (16 * count++);
    dwords[7] = types;
    // Typical times: the 4 KiB erase, the sector's, then the factor of the sector's.
    std::uint32_t eraseTimes = factorField(m.times.sectorErase.typical, m.times.sectorErase.maximum);
    unsigned field = 0;
    if (subsector) eraseTimes |= timeField(ms(m.times.subsectorErase.typical), kEraseUnitsMs, 5) << (4 + 7 * field++);
    eraseTimes |= timeField(ms(m.times.sectorErase.typical), kEraseUnitsMs, 5) << (4 + 7 * field++);
    dwords[9] = eraseTimes;
    dwords[10] = factorField(m.times.pageProgram.typical, m.times.pageProgram.maximum) |
                 exponentOf(m.sfdp.pageSize) << 4 | timeField(ms(m.times.pageProgram.typical), kPageUnitsMs, 5) << 8 |
                 timeField(ms(m.times.chipErase.typical), kChipUnitsMs, 5) << 24 | 0x80000000u;
    dwords[11] = kNoSuspend;
    dwords[13] = kNoDeepPowerDown | kPollsStatus | (m.protection == FlashModel::Protection::Micron ? kPollsFlagStatus : 0);
    dwords[14] = std::uint32_t{m.sfdp.quadEnable} << kQuadShift;
    dwords[15] = (m.fourByteCommands ? kDedicatedFourByte : 0) | kNonVolatileStatus;
    return dwords;
}

std::vector<std::uint32_t> fourByteTable(const FlashModel& m) {
    const unsigned sectorType = m.subsectorErase ? 1 : 0;
    std::uint32_t support = kRead4 | kProgram4 | 1u << (kErase4Shift + sectorType);
    std::uint32_t codes = 0xFFFFFFFFu;
    codes &= ~(0xFFu << (8 * sectorType));
    codes |= std::uint32_t{kSectorErase4Code} << (8 * sectorType);
    if (m.subsectorErase) {
        support |= 1u << kErase4Shift;
        codes = (codes & ~0xFFu) | kSubsectorErase4Code;
    }
    return {support, codes};
}

}  // namespace

std::vector<std::uint8_t> sfdpArea(const FlashModel& m) {
    if (!m.sfdp.present) return {};
    const std::vector<std::uint32_t> basic = basicTable(m);
    std::vector<std::uint8_t> area(kFourByteTableAt + (m.fourByteCommands ? kFourByteDwords * 4 : 0), kUnused);
    std::copy(std::begin(kSignature), std::end(kSignature), area.begin());
    area[4] = kMinorRevision;
    area[5] = kMajorRevision;
    area[6] = m.fourByteCommands ? 1 : 0;  // parameter headers, less one
    area[7] = kUnused;
    const std::uint8_t basicHeader[] = {kBasicId, kMinorRevision, kMajorRevision, kBasicDwords,
                                        kBasicTableAt, 0, 0, kJedecIdMsb};
    std::copy(std::begin(basicHeader), std::end(basicHeader), area.begin() + 8);
    for (std::size_t i = 0; i < basic.size(); ++i) put(area, kBasicTableAt + 4 * static_cast<std::uint32_t>(i), basic[i]);
    if (m.fourByteCommands) {
        const std::uint8_t fourHeader[] = {kFourByteId, kFourByteTableMinor, kMajorRevision, kFourByteDwords,
                                           static_cast<std::uint8_t>(kFourByteTableAt), 0, 0, kJedecIdMsb};
        std::copy(std::begin(fourHeader), std::end(fourHeader), area.begin() + 16);
        const std::vector<std::uint32_t> four = fourByteTable(m);
        put(area, kFourByteTableAt, four[0]);
        put(area, kFourByteTableAt + 4, four[1]);
    }
    return area;
}

}  // namespace vornasim
