// The registers a status write reaches on each maker's part, its quad enable bit, and
// the reads an FPGA's SPI master issues on one, two or four data lines.
#include <algorithm>
#include <cstring>

#include "sim/flash.h"

namespace vornasim {
namespace {

constexpr std::uint8_t kWriteStatus = 0x01;
constexpr std::uint64_t kOneByteWrite = 2;  // opcode and a byte
constexpr std::uint64_t kTwoByteWrite = 3;

// Winbond W25Q128JV, status register 2: QE (bit 1) and CMP (bit 6) are written; SRL
// and the OTP lock bits LB3-LB1 are not modelled and stay as they are; SUS is read
// only. A one-byte 0x01 leaves the register alone (its datasheet, 8.2.5).
constexpr std::uint8_t kWinbondQuadEnable = 0x02;
constexpr std::uint8_t kWinbondSecondWritable = 0x42;
// Macronix MX25L12835F: QE is bit 6 of the status register itself. Of the
// configuration register only TB (bit 3, one-time programmable: it is only ever set)
// is modelled; the output drive and dummy-cycle bits stay as they are.
constexpr std::uint8_t kMacronixQuadEnable = 0x40;
constexpr std::uint8_t kMacronixOneTimeBits = 0x08;
// Infineon S25FL128S, configuration register 1: QUAD (bit 1) and the latency code
// (bits 7-6) are written; TBPARM, BPNV and TBPROT (bits 2, 3, 5) are one-time
// programmable; FREEZE is not modelled. A one-byte WRR with QUAD set clears it:
// Infineon's KBA229055 warns that only the two-byte form keeps it.
constexpr std::uint8_t kSpansionQuad = 0x02;
constexpr std::uint8_t kSpansionSecondWritable = 0xC2;
constexpr std::uint8_t kSpansionOneTimeBits = 0x2C;

// The reads an FPGA may issue: opcode, data lines, address bytes.
struct MasterReadCommand {
    std::uint8_t opcode;
    int lines;
    int addressBytes;
};
constexpr MasterReadCommand kMasterReads[] = {
    {0x03, 1, 3}, {0x0B, 1, 3}, {0x3B, 2, 3}, {0x6B, 4, 3},
    {0x13, 1, 4}, {0x0C, 1, 4}, {0x3C, 2, 4}, {0x6C, 4, 4},
};
constexpr int kQuadLines = 4;
constexpr int kFourAddressBytes = 4;
constexpr std::uint32_t kThreeByteReach = 16u << 20;

// Bits `writable` come from `written`, one-time bits are only ever set, the rest stay.
std::uint8_t merge(std::uint8_t old, std::uint8_t written, std::uint8_t writable, std::uint8_t oneTime) {
    return static_cast<std::uint8_t>((old & ~writable) | (written & writable) | (written & oneTime));
}

}  // namespace

std::optional<std::uint8_t> Flash::secondRegister() const {
    if (!model_.status2 && !model_.configuration) return std::nullopt;
    return second_;
}

void Flash::setSecondRegister(std::uint8_t bits) {
    if (!secondRegister()) return;
    second_ = bits;
    statusDirty_ = true;
}

bool Flash::quadEnabled() const {
    switch (model_.protection) {
    case FlashModel::Protection::Winbond: return (second_ & kWinbondQuadEnable) != 0;
    case FlashModel::Protection::Macronix: return (statusBits_ & kMacronixQuadEnable) != 0;
    case FlashModel::Protection::Spansion: return (second_ & kSpansionQuad) != 0;
    case FlashModel::Protection::Micron: break;
    }
    return true;
}

bool Flash::takesTwoStatusBytes() const { return model_.protection != FlashModel::Protection::Micron; }

std::uint8_t Flash::secondAfterWrite(std::uint8_t written) const {
    switch (model_.protection) {
    case FlashModel::Protection::Winbond: return merge(second_, written, kWinbondSecondWritable, 0);
    case FlashModel::Protection::Macronix: return merge(second_, written, 0, kMacronixOneTimeBits);
    case FlashModel::Protection::Spansion:
        return merge(second_, written, kSpansionSecondWritable, kSpansionOneTimeBits);
    case FlashModel::Protection::Micron: break;
    }
    return second_;
}

std::uint8_t Flash::secondAfterOneByteWrite() const {
    return spansion() ? static_cast<std::uint8_t>(second_ & ~kSpansionQuad) : second_;
}

void Flash::executeRegisterWrite(Picos now) {
    if (!live_.writeEnabled) return;
    const bool statusToo = live_.opcode == kWriteStatus;
    const bool two = statusToo && live_.bytesInCommand == kTwoByteWrite && takesTwoStatusBytes();
    if (live_.bytesInCommand != kOneByteWrite && !two) return;
    beginUnderway(Underway::Kind::StatusWrite, 0, 0);
    if (statusToo) setNonVolatileStatus(live_.newStatus);
    const bool secondWritten = two || !statusToo;
    setSecondRegister(secondWritten ? secondAfterWrite(live_.newSecond) : secondAfterOneByteWrite());
    startOperation(now, timing_.duration(model_.times.statusWrite, live_.opcode, 0));
}

std::uint32_t Flash::masterReadReach(std::uint8_t opcode) const {
    const auto* command = std::find_if(std::begin(kMasterReads), std::end(kMasterReads),
                                       [opcode](const MasterReadCommand& c) { return c.opcode == opcode; });
    const bool four = command != std::end(kMasterReads) && command->addressBytes == kFourAddressBytes;
    return four ? size() : std::min(size(), kThreeByteReach);
}

bool Flash::masterRead(std::uint8_t opcode, std::uint32_t address, std::uint8_t* out, std::size_t n, Picos now) {
    std::memset(out, kErasedByte, n);
    const auto* command = std::find_if(std::begin(kMasterReads), std::end(kMasterReads),
                                       [opcode](const MasterReadCommand& c) { return c.opcode == opcode; });
    if (command == std::end(kMasterReads) || faults_.absent || busy(now)) return false;
    const bool fourByteReads = model_.fourByteCommands;
    if (command->addressBytes == kFourAddressBytes && !fourByteReads) return false;
    if (command->lines == kQuadLines && !quadEnabled()) return false;
    ++counters_.commands[opcode];
    // Three address bytes reach the lowest 16 MiB, and a read running on wraps there.
    const std::uint32_t reach = masterReadReach(opcode);
    std::size_t done = 0;
    while (done < n) {
        const std::uint32_t at = (address + static_cast<std::uint32_t>(done)) % reach;
        const std::size_t chunk = std::min<std::size_t>(n - done, reach - at);
        copyOut(out + done, at, chunk);
        done += chunk;
    }
    return true;
}

}  // namespace vornasim
