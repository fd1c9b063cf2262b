#include "sim/flash.h"

#include <algorithm>
#include <cstring>

namespace vornasim {
namespace {

constexpr std::uint8_t kWriteStatus = 0x01;
constexpr std::uint8_t kPageProgram = 0x02;
constexpr std::uint8_t kRead = 0x03;
constexpr std::uint8_t kWriteDisable = 0x04;
constexpr std::uint8_t kReadStatus = 0x05;
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kFastRead = 0x0B;
constexpr std::uint8_t kSubsectorErase = 0x20;
constexpr std::uint8_t kBulkEraseAlt = 0x60;
constexpr std::uint8_t kReadIdAlt = 0x9E;
constexpr std::uint8_t kReadId = 0x9F;
constexpr std::uint8_t kBulkErase = 0xC7;
constexpr std::uint8_t kSectorErase = 0xD8;
constexpr std::uint8_t kReadIdMultipleIo = 0xAF;
constexpr std::uint8_t kReadFlagStatus = 0x70;
constexpr std::uint8_t kClearFlagStatus = 0x50;
constexpr std::uint8_t kReadVolatileConfig = 0x85;
constexpr std::uint8_t kReadNonVolatileConfig = 0xB5;
constexpr std::uint8_t kReadEnhancedVolatileConfig = 0x65;

// Flag status register: the program/erase controller's state and its error flags.
constexpr std::uint8_t kFlagReady = 0x80;
constexpr std::uint8_t kFlagEraseError = 0x20;
constexpr std::uint8_t kFlagProgramError = 0x10;
constexpr std::uint8_t kFlagProtectionError = 0x02;
// The configuration registers as the part leaves the factory: 1 byte volatile
// (0xFB), 2 bytes non-volatile (0xFFFF), 1 byte enhanced volatile (0xDF).
constexpr std::uint8_t kVolatileConfig = 0xFB;
constexpr std::uint8_t kNonVolatileConfig = 0xFF;
constexpr std::uint8_t kEnhancedVolatileConfig = 0xDF;

constexpr int kAddressBytes = 3;
constexpr std::uint64_t kOpcodeOnly = 1;
constexpr std::uint64_t kStatusWriteLength = 2;
constexpr std::uint64_t kEraseLength = 1 + kAddressBytes;
constexpr std::uint64_t kShortestProgram = 1 + kAddressBytes + 1;

constexpr std::uint8_t kBusyBit = 0x01;
constexpr std::uint8_t kWriteEnableBit = 0x02;
constexpr std::uint8_t kWritableStatusBits = 0xFC;
constexpr int kProtectLowShift = 2;    // BP0-BP2 at bits 2-4
constexpr std::uint8_t kProtectLowMask = 0x07;
constexpr int kProtectHighShift = 6;   // BP3 at bit 6
constexpr int kProtectHighWeight = 8;
constexpr std::uint8_t kBottomBit = 0x20;  // TB: protect from the bottom
constexpr int kProtectEverything = 9;
constexpr int kSectorShift = 16;

// Manufacturer, type, capacity, then the extended ID length, two extended ID bytes
// and 14 bytes of factory data; beyond that the flash sends zeros.
constexpr std::array<std::uint8_t, 20> kIdentification = {0x20, 0xBA, 0x18, 0x10, 0x00, 0x00};
constexpr std::uint8_t kIdPadding = 0x00;

constexpr int kBitsPerByte = 8;
constexpr int kTopBit = kBitsPerByte - 1;

// Calls piece(sector, offset in it, length) for each part of the n bytes from
// address that lies within one sector, wrapping at the end of the array.
template <typename Piece>
void forEachSectorPiece(std::uint32_t address, std::size_t n, Piece piece) {
    while (n > 0) {
        const std::uint32_t offset = address % kSectorSize;
        const std::size_t chunk = std::min<std::size_t>(n, kSectorSize - offset);
        piece(address >> kSectorShift, offset, chunk);
        address = (address + static_cast<std::uint32_t>(chunk)) & kFlashAddressMask;
        n -= chunk;
    }
}

}  // namespace

Flash::Flash(const FlashFaults& faults, const Timing& timing) : faults_(faults), timing_(timing) {
    std::sort(faults_.flippedBytes.begin(), faults_.flippedBytes.end());
}

std::uint8_t* Flash::writableSector(std::uint32_t address) {
    auto& sector = sectors_[(address & kFlashAddressMask) >> kSectorShift];
    if (!sector) {
        sector = std::make_unique<Sector>();
        sector->fill(kErasedByte);
    }
    return sector->data();
}

void Flash::load(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    forEachSectorPiece(address, n, [&](std::uint32_t sector, std::uint32_t offset, std::size_t chunk) {
        // Compared with itself one byte on: all equal, and the first is 0xFF.
        const bool erased = data[0] == kErasedByte && std::memcmp(data, data + 1, chunk - 1) == 0;
        if (!erased || sectors_[sector]) std::memcpy(writableSector(sector << kSectorShift) + offset, data, chunk);
        data += chunk;
    });
    dirty_ = true;
}

void Flash::store(std::uint32_t address, std::uint8_t* out, std::size_t n) const {
    forEachSectorPiece(address, n, [&](std::uint32_t sector, std::uint32_t offset, std::size_t chunk) {
        if (sectors_[sector]) {
            std::memcpy(out, sectors_[sector]->data() + offset, chunk);
        } else {
            std::memset(out, kErasedByte, chunk);
        }
        out += chunk;
    });
}

void Flash::eraseAll() {
    for (auto& sector : sectors_) sector.reset();
    dirty_ = true;
    changes_.assign(1, {0, kFlashSize});
}

void Flash::setNonVolatileStatus(std::uint8_t bits) {
    statusBits_ = bits & kWritableStatusBits;
    statusDirty_ = true;
}

void Flash::startFrame(bool selected) {
    selected_ = selected;
    phase_ = Phase::Opcode;
    bytesInCommand_ = 0;
    bitsInByte_ = 0;
    current_ = kErasedByte;
    dataOut_ = true;
}

void Flash::powerOff() {
    startFrame(false);
    writeEnabled_ = false;
    operating_ = false;
    flagErrors_ = 0;
}

void Flash::select(Picos) { startFrame(!faults_.absent); }

void Flash::deselect(Picos now) {
    // Write-type commands only count when chip select rises on a byte boundary.
    if (selected_ && bitsInByte_ == 0) {
        countPageSend();
        execute(now);
    }
    startFrame(false);
}

void Flash::risingEdge(bool dataIn, Picos now) {
    if (!selected_) return;
    shiftIn_ = static_cast<std::uint8_t>((shiftIn_ << 1) | (dataIn ? 1 : 0));
    if (++bitsInByte_ == kBitsPerByte) {
        bitsInByte_ = 0;
        consume(shiftIn_, now);
    }
}

void Flash::fallingEdge(Picos now) {
    if (!selected_) return;
    if (bitsInByte_ == 0) current_ = output(now);
    dataOut_ = ((current_ >> (kTopBit - bitsInByte_)) & 1) != 0;
}

bool Flash::inert() const {
    if (phase_ == Phase::Done) return true;
    return phase_ == Phase::Ignored && (opcode_ != kPageProgram || bytesInCommand_ > kAddressBytes);
}

void Flash::exchange(const std::uint8_t* in, std::uint8_t fill, std::uint8_t* out, std::size_t n,
                     Picos start, Picos byteTime) {
    if (!selected_) {  // no flash on the bus: the data line floats high
        if (out) std::memset(out, kErasedByte, n);
        return;
    }
    std::size_t i = 0;
    while (i < n) {
        std::size_t chunk = 1;
        switch (phase_) {
        case Phase::ReadData:
            chunk = std::min<std::size_t>(n - i, kFlashSize - address_);
            if (out) copyOut(out + i, address_, chunk);
            address_ = static_cast<std::uint32_t>((address_ + chunk) & kFlashAddressMask);
            break;
        case Phase::ProgramData:
            chunk = std::min<std::size_t>(n - i, kPageSize - pageOffset_);
            if (in) {
                std::memcpy(pageBuffer_.data() + pageOffset_, in + i, chunk);
            } else {
                std::memset(pageBuffer_.data() + pageOffset_, fill, chunk);
            }
            if (out) std::memset(out + i, kErasedByte, chunk);
            pageOffset_ = static_cast<std::uint32_t>((pageOffset_ + chunk) % kPageSize);
            break;
        case Phase::Ignored:
            if (opcode_ == kPageProgram && bytesInCommand_ <= kAddressBytes) {
                consume(in ? in[i] : fill, start + i * byteTime);
                if (out) out[i] = kErasedByte;
                ++i;
                continue;
            }
            [[fallthrough]];
        case Phase::Done:
            chunk = n - i;
            if (out) std::memset(out + i, kErasedByte, chunk);
            break;
        default: {
            const Picos now = start + i * byteTime;
            if (out) out[i] = current_;
            consume(in ? in[i] : fill, now);
            current_ = output(now + byteTime);
            ++i;
            continue;
        }
        }
        // consume() counts the bytes of the one-byte path itself.
        bytesInCommand_ += chunk;
        i += chunk;
    }
    current_ = output(start + n * byteTime);
    dataOut_ = (current_ >> kTopBit) != 0;
}

std::uint8_t Flash::output(Picos now) {
    switch (phase_) {
    case Phase::ReadData: return readByte(address_);
    case Phase::StatusData: return status(now);
    case Phase::FlagStatusData: return static_cast<std::uint8_t>(flagErrors_ | (busy(now) ? 0 : kFlagReady));
    case Phase::RegisterData: return registerValue_;
    case Phase::IdData:
        return idPosition_ < kIdentification.size() ? kIdentification[idPosition_] : kIdPadding;
    default: return kErasedByte;  // not driving DO
    }
}

void Flash::consume(std::uint8_t byte, Picos now) {
    ++bytesInCommand_;
    switch (phase_) {
    case Phase::Opcode: beginCommand(byte, now); break;
    case Phase::Address:
        address_ = ((address_ << kBitsPerByte) | byte) & kFlashAddressMask;
        if (--addressBytesLeft_ == 0) addressComplete();
        break;
    case Phase::Dummy: phase_ = Phase::ReadData; break;
    case Phase::ReadData: address_ = (address_ + 1) & kFlashAddressMask; break;
    case Phase::ProgramData:
        pageBuffer_[pageOffset_] = byte;
        pageOffset_ = (pageOffset_ + 1) % kPageSize;
        break;
    case Phase::StatusData:
        if (!statusPolled_) {
            statusPolled_ = true;
            if (current_ & kBusyBit) ++counters_.busyPolls;
        }
        break;
    case Phase::WriteStatusData:
        newStatus_ = byte;
        phase_ = Phase::Done;
        break;
    case Phase::IdData: ++idPosition_; break;
    case Phase::FlagStatusData:
    case Phase::RegisterData: break;
    case Phase::Ignored:
        // The address of a refused page program still counts the page as sent.
        if (opcode_ == kPageProgram && bytesInCommand_ <= kEraseLength) {
            ignoredAddress_ = ((ignoredAddress_ << kBitsPerByte) | byte) & kFlashAddressMask;
        }
        break;
    case Phase::Done: break;
    }
}

void Flash::beginCommand(std::uint8_t opcode, Picos now) {
    ++counters_.commands[opcode];
    opcode_ = opcode;
    // Only the two status reads are taken while the flash is busy.
    if (opcode != kReadStatus && opcode != kReadFlagStatus && busy(now)) {
        phase_ = Phase::Ignored;
        ignoredAddress_ = 0;
        return;
    }
    switch (opcode) {
    case kReadId:
    case kReadIdAlt:
    case kReadIdMultipleIo:
        phase_ = Phase::IdData;
        idPosition_ = 0;
        break;
    case kReadFlagStatus: phase_ = Phase::FlagStatusData; break;
    case kReadVolatileConfig:
    case kReadNonVolatileConfig:
    case kReadEnhancedVolatileConfig:
        phase_ = Phase::RegisterData;
        registerValue_ = opcode == kReadVolatileConfig      ? kVolatileConfig
                         : opcode == kReadNonVolatileConfig ? kNonVolatileConfig
                                                            : kEnhancedVolatileConfig;
        break;
    case kReadStatus:
        phase_ = Phase::StatusData;
        statusPolled_ = false;
        break;
    case kWriteEnable:
    case kWriteDisable:
    case kClearFlagStatus:
    case kBulkErase:
    case kBulkEraseAlt: phase_ = Phase::Done; break;
    case kWriteStatus: phase_ = Phase::WriteStatusData; break;
    case kRead: expectAddress(Phase::ReadData); break;
    case kFastRead: expectAddress(Phase::Dummy); break;
    case kPageProgram: expectAddress(Phase::ProgramData); break;
    case kSectorErase:
    case kSubsectorErase: expectAddress(Phase::Done); break;
    default: phase_ = Phase::Ignored; break;
    }
}

void Flash::expectAddress(Phase after) {
    phase_ = Phase::Address;
    afterAddress_ = after;
    addressBytesLeft_ = kAddressBytes;
    address_ = 0;
}

void Flash::addressComplete() {
    phase_ = afterAddress_;
    if (phase_ == Phase::ProgramData) {
        pageBuffer_.fill(kErasedByte);
        pageOffset_ = address_ % kPageSize;
    }
}

void Flash::execute(Picos now) {
    if (phase_ == Phase::Ignored || bytesInCommand_ == 0) return;
    switch (opcode_) {
    case kWriteEnable:
        if (bytesInCommand_ == kOpcodeOnly) writeEnabled_ = true;
        break;
    case kWriteDisable:
        if (bytesInCommand_ == kOpcodeOnly) writeEnabled_ = false;
        break;
    case kClearFlagStatus:
        if (bytesInCommand_ == kOpcodeOnly) flagErrors_ = 0;
        break;
    case kWriteStatus:
        if (bytesInCommand_ != kStatusWriteLength || !writeEnabled_) return;
        setNonVolatileStatus(newStatus_);
        startOperation(now, timing_.duration(kStatusWriteTimes, opcode_, 0));
        break;
    case kPageProgram:
        if (bytesInCommand_ < kShortestProgram || !writeEnabled_) return;
        if (sectorProtected(address_ >> kSectorShift)) {
            flagErrors_ |= kFlagProtectionError | kFlagProgramError;
            return;
        }
        programPage();
        startOperation(now, timing_.duration(kPageProgramTimes, opcode_, address_ & ~(kPageSize - 1)));
        break;
    case kSectorErase:
    case kSubsectorErase: {
        if (bytesInCommand_ != kEraseLength || !writeEnabled_) return;
        if (sectorProtected(address_ >> kSectorShift)) {
            flagErrors_ |= kFlagProtectionError | kFlagEraseError;
            return;
        }
        const bool sector = opcode_ == kSectorErase;
        const std::uint32_t size = sector ? kSectorSize : kSubsectorSize;
        erase(address_, size);
        startOperation(now, timing_.duration(sector ? kSectorEraseTimes : kSubsectorEraseTimes, opcode_,
                                             address_ & ~(size - 1)));
        break;
    }
    case kBulkErase:
    case kBulkEraseAlt:
        if (bytesInCommand_ != kOpcodeOnly || !writeEnabled_) return;
        if (anySectorProtected()) {
            flagErrors_ |= kFlagProtectionError | kFlagEraseError;
            return;
        }
        eraseAll();
        startOperation(now, timing_.duration(kChipEraseTimes, opcode_, 0));
        break;
    default: break;
    }
}

void Flash::settle(Picos now) {
    if (operating_ && !faults_.stuckBusy && now >= busyUntil_) {
        operating_ = false;
        writeEnabled_ = false;
    }
}

bool Flash::busy(Picos now) {
    settle(now);
    return operating_;
}

std::uint8_t Flash::status(Picos now) {
    settle(now);
    return static_cast<std::uint8_t>(statusBits_ | (writeEnabled_ ? kWriteEnableBit : 0) |
                                     (operating_ ? kBusyBit : 0));
}

void Flash::startOperation(Picos now, Picos duration) {
    counters_.busyTime += duration;
    operating_ = true;
    busyUntil_ = now + duration;
}

void Flash::countPageSend() {
    if (opcode_ != kPageProgram || bytesInCommand_ < kShortestProgram) return;
    const bool refused = phase_ == Phase::Ignored;
    const std::uint32_t address = refused ? ignoredAddress_ : address_;
    if (refused || !writeEnabled_) ++counters_.programsIgnored;
    auto& sends = counters_.sendsOfPage;
    if (sends.empty()) sends.assign(kPageCount, 0);
    std::uint8_t& count = sends[address / kPageSize];
    if (count < UINT8_MAX) ++count;
    counters_.mostSendsOfAPage = std::max<std::uint32_t>(counters_.mostSendsOfAPage, count);
}

bool Flash::sectorProtected(std::uint32_t sector) const {
    const int level = ((statusBits_ >> kProtectLowShift) & kProtectLowMask) +
                      ((statusBits_ >> kProtectHighShift) & 1) * kProtectHighWeight;
    if (level == 0) return false;
    const std::uint32_t count = level >= kProtectEverything ? kSectorCount : 1u << (level - 1);
    if (statusBits_ & kBottomBit) return sector < count;
    return sector >= kSectorCount - count;
}

bool Flash::anySectorProtected() const {
    return sectorProtected(0) || sectorProtected(kSectorCount - 1);
}

std::uint8_t Flash::readByte(std::uint32_t address) const {
    const bool flipped = std::binary_search(faults_.flippedBytes.begin(), faults_.flippedBytes.end(), address);
    const auto& sector = sectors_[address >> kSectorShift];
    const std::uint8_t stored = sector ? (*sector)[address % kSectorSize] : kErasedByte;
    return static_cast<std::uint8_t>(stored ^ (flipped ? 1 : 0));
}

void Flash::copyOut(std::uint8_t* out, std::uint32_t address, std::size_t n) const {
    store(address, out, n);
    const auto& flips = faults_.flippedBytes;
    for (auto it = std::lower_bound(flips.begin(), flips.end(), address); it != flips.end() && *it < address + n; ++it) {
        out[*it - address] ^= 1;
    }
}

void Flash::programPage() {
    std::uint8_t* page = writableSector(address_) + (address_ % kSectorSize & ~(kPageSize - 1));
    for (std::uint32_t i = 0; i < kPageSize; ++i) page[i] &= pageBuffer_[i];
    dirty_ = true;
    recordChange(address_ & ~(kPageSize - 1), kPageSize);
}

void Flash::recordChange(std::uint32_t start, std::uint32_t length) {
    // Past this many, one range of the whole array is shorter to keep.
    constexpr std::size_t kMostChanges = 4096;
    if (changes_.size() == 1 && changes_[0].second == kFlashSize) return;
    // Pages programmed one after the other make one range.
    if (!changes_.empty() && changes_.back().first + changes_.back().second == start) {
        changes_.back().second += length;
        return;
    }
    if (changes_.size() == kMostChanges) {
        changes_.assign(1, {0, kFlashSize});
        return;
    }
    changes_.emplace_back(start, length);
}

void Flash::erase(std::uint32_t address, std::uint32_t size) {
    const std::uint32_t start = address & ~(size - 1);
    if (size == kSectorSize) {
        sectors_[start >> kSectorShift].reset();
    } else if (sectors_[start >> kSectorShift]) {
        std::memset(writableSector(start) + start % kSectorSize, kErasedByte, size);
    }
    dirty_ = true;
    recordChange(start, size);
}

}  // namespace vornasim
