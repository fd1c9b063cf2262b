#include "sim/flash.h"

#include "sim/sfdp_area.h"

#include <algorithm>
#include <cstring>

namespace vornasim {
namespace {

constexpr std::uint8_t kWriteStatus = 0x01;
constexpr std::uint8_t kPageProgram = 0x02;
constexpr std::uint8_t kRead = 0x03;
constexpr std::uint8_t kWriteDisable = 0x04;
constexpr std::uint8_t kReadStatus = 0x05;
constexpr std::uint8_t kReadStatus2 = 0x35;        // Winbond
constexpr std::uint8_t kWriteStatus2 = 0x31;       // Winbond
constexpr std::uint8_t kReadConfiguration = 0x15;  // Macronix
constexpr std::uint8_t kWriteEnable = 0x06;
constexpr std::uint8_t kFastRead = 0x0B;
constexpr std::uint8_t kSubsectorErase = 0x20;
constexpr std::uint8_t kBulkEraseAlt = 0x60;
constexpr std::uint8_t kReadIdAlt = 0x9E;
constexpr std::uint8_t kReadId = 0x9F;
constexpr std::uint8_t kBulkErase = 0xC7;
constexpr std::uint8_t kSectorErase = 0xD8;
constexpr std::uint8_t kReadIdMultipleIo = 0xAF;
constexpr std::uint8_t kReadUniqueId = 0x4B;       // Winbond's
constexpr std::uint8_t kReadSfdp = 0x5A;
constexpr std::uint32_t kUniqueIdDummyBytes = 4;
constexpr std::uint8_t kReadFlagStatus = 0x70;
constexpr std::uint8_t kClearFlagStatus = 0x50;
constexpr std::uint8_t kClearStatusErrors = 0x30;  // Infineon
constexpr std::uint8_t kReadVolatileConfig = 0x85;
constexpr std::uint8_t kReadNonVolatileConfig = 0xB5;
constexpr std::uint8_t kReadEnhancedVolatileConfig = 0x65;
// Micron's 4-byte commands, on parts past 16 MiB.
constexpr std::uint8_t kRead4 = 0x13;
constexpr std::uint8_t kPageProgram4 = 0x12;
constexpr std::uint8_t kSectorErase4 = 0xDC;
constexpr std::uint8_t kSubsectorErase4 = 0x21;

// Flag status register: the program/erase controller's state and its error flags.
constexpr std::uint8_t kFlagReady = 0x80;
constexpr std::uint8_t kFlagEraseError = 0x20;
constexpr std::uint8_t kFlagProgramError = 0x10;
constexpr std::uint8_t kFlagProtectionError = 0x02;
// The configuration registers as the part leaves the factory: 1 byte volatile
// (0xFB), 2 bytes non-volatile (0xFFFF), 1 byte enhanced volatile (0xDF).
constexpr std::uint8_t kVolatileConfig = 0xFB;
// output repeats registerValue for as long as the host clocks, so this one byte serves both bytes
// of the register.
constexpr std::uint8_t kNonVolatileConfig = 0xFF;
constexpr std::uint8_t kEnhancedVolatileConfig = 0xDF;

constexpr int kAddressBytes = 3;
constexpr int kFourAddressBytes = 4;
// Counts the opcode byte itself. execute compares lengths exactly, so a write enable followed by
// one extra byte has length 2 and does nothing.
constexpr std::uint64_t kOpcodeOnly = 1;
constexpr std::uint64_t kStatusWriteLength = 2;

constexpr std::uint8_t kBusyBit = 0x01;
constexpr std::uint8_t kWriteEnableBit = 0x02;
constexpr std::uint8_t kWritableStatusBits = 0xFC;
// Infineon: SRWD and BP2-BP0; bits 6 and 5 are the error flags.
constexpr std::uint8_t kSpansionWritableBits = 0x9C;
constexpr std::uint8_t kSpansionProgramError = 0x40;
constexpr std::uint8_t kSpansionEraseError = 0x20;
constexpr std::uint8_t kSpansionBottomBit = 0x20;  // TBPROT, in the configuration register
constexpr std::uint32_t kSpansionBlocks = 64;      // level 1 protects 1/64 of the flash
constexpr std::uint32_t kSpansionParameterArea = 128u << 10;  // 32 sectors of 4 KiB at the bottom
constexpr int kProtectLowShift = 2;    // BP0-BP2 at bits 2-4
constexpr std::uint8_t kProtectLowMask = 0x07;
constexpr int kProtectHighShift = 6;   // BP3 at bit 6
constexpr int kProtectHighWeight = 8;
constexpr std::uint8_t kBottomBit = 0x20;  // TB: protect from the bottom
// Winbond: BP2-BP0 = 7 protects all; SEC (bit 6) counts 4 KiB steps up to 32 KiB,
// else 256 KiB blocks; CMP (status register 2, bit 6) protects the rest instead.
constexpr int kWinbondAll = 7;
constexpr std::uint8_t kWinbondSecBit = 0x40;
constexpr std::uint8_t kWinbondCmpBit = 0x40;
constexpr std::uint8_t kWinbondLargeBottomBit = 0x40;  // TB of the W25Q256JV
constexpr std::uint32_t kWinbondBlock = 256u << 10;
constexpr std::uint32_t kWinbondSecStep = 4u << 10;
constexpr int kWinbondSecLargestLevel = 4;  // 10X and, not in the table, 110: 32 KiB
// Has to agree with kSectorSize: the shift picks the sector and the remainder picks the byte in
// it, so the two must split an address at the same bit.
constexpr int kSectorShift = 16;

// Beyond the identification the flash sends zeros.
constexpr std::uint8_t kIdPadding = 0x00;
// The parts by name. The N25Q128A answers 20 BA 18, 10 (the length of what follows)
// and two extended ID bytes; the MT25QL128 has bit 6 of the first of those set, which
// marks Micron's second generation. The W25Q128JV (-IQ/-JQ) leaves the factory with
// QE set in status register 2 (the -IM/-JM, answering EF 70 18, too), the MX25L12835F with TB clear in its configuration
// register. The S25FL128S answers 01 20 18, 4D, 01 for its 64 KiB sectors (with 32
// parameter sectors of 4 KiB at the bottom) and 80 for the FL-S family; its
// configuration register leaves the factory 0x00. The MT25QL256 (32 MiB) answers
// 20 BA 19 with the MT25QL128's further bytes.
struct NamedModel {
    const char* name;
    FlashModel model;
    // Where its SFDP puts the quad enable bit (DWORD 15's code): none on Micron's
    // (their quad reads always answer), bit 1 of status register 2 kept by a one-byte
    // status write on Winbond's (4), bit 6 of the status register on Macronix's (2),
    // bit 1 of the second register, which a one-byte status write clears, on
    // Infineon's (1).
    std::uint8_t quadEnable = 0;
    bool fourByteCommands = false;  // besides every part past 16 MiB
    bool fourBlockProtectBits = false;
    // A part of uniform 256 KiB sectors: 0xD8 erases 256 KiB, and there is no 4 KiB erase.
    bool uniformLargeSectors = false;
};
constexpr std::uint32_t kUniformLargeSector = 256u << 10;
constexpr std::uint8_t kQuadNone = 0;
constexpr std::uint8_t kQuadStatus2Cleared = 1;
constexpr std::uint8_t kQuadStatusBit6 = 2;
constexpr std::uint8_t kQuadStatus2Kept = 4;
const NamedModel kNamedModels[] = {
    {"N25Q128A", {}},
    {"MT25QL128", {{0x20, 0xBA, 0x18, 0x10, 0x40, 0x00}, FlashModel::Protection::Micron, std::nullopt, std::nullopt,
                   kMT25QL128Times}},
    {"W25Q128JV", {{0xEF, 0x40, 0x18}, FlashModel::Protection::Winbond, 0x02, std::nullopt, kW25Q128JVTimes, kFlashSize, true},
     kQuadStatus2Kept},
    {"W25Q128JV-M", {{0xEF, 0x70, 0x18}, FlashModel::Protection::Winbond, 0x02, std::nullopt, kW25Q128JVTimes, kFlashSize, true},
     kQuadStatus2Kept},
    {"MX25L12835F", {{0xC2, 0x20, 0x18}, FlashModel::Protection::Macronix, std::nullopt, 0x00, kMX25L12835FTimes},
     kQuadStatusBit6},
    {"S25FL128S", {{0x01, 0x20, 0x18, 0x4D, 0x01, 0x80}, FlashModel::Protection::Spansion, 0x00, std::nullopt,
                   kS25FL128STimes},
     kQuadStatus2Cleared, true},
    {"MT25QL256", {{0x20, 0xBA, 0x19, 0x10, 0x40, 0x00}, FlashModel::Protection::Micron, std::nullopt, std::nullopt,
                   kMT25QL256Times, kLargestFlashSize},
     kQuadNone},
    {"S25FL128S-256K", {{0x01, 0x20, 0x18, 0x4D, 0x00, 0x80}, FlashModel::Protection::Spansion, 0x00, std::nullopt,
                        kS25FL128S256KiBTimes},
     kQuadStatus2Cleared, true, false, true},
    {"W25Q256JV", {{0xEF, 0x40, 0x19}, FlashModel::Protection::Winbond, 0x02, std::nullopt, kW25Q256JVTimes,
                   kLargestFlashSize, true},
     kQuadStatus2Kept, false, true},
};
constexpr std::uint8_t kMacronixBottomBit = 0x08;
// Macronix has its four level bits side by side at bits 2-5, so they need no separate high bit.
constexpr std::uint8_t kMacronixLevelMask = 0x0F;
constexpr std::size_t kJedecIdBytes = 3;
constexpr std::size_t kLongestIdSetting = 6;
constexpr int kHexBase = 16;

constexpr int kBitsPerByte = 8;
constexpr int kTopBit = kBitsPerByte - 1;

// Calls piece(sector, offset in it, length) for each part of the n bytes from
// address that lies within one sector, wrapping at the end of the array.
template <typename Piece>
void forEachSectorPiece(std::uint32_t address, std::uint32_t mask, std::size_t n, Piece piece) {
    // The starting address must already lie inside the array, because the mask is applied only
    // when moving on to the next piece.
    while (n > 0) {
        const std::uint32_t offset = address % kSectorSize;
        // With 64 KiB sectors, 0x20 bytes from 0xFFF0 become 0x10 bytes at the end of sector 0 and
        // 0x10 bytes at the start of sector 1.
        const std::size_t chunk = std::min<std::size_t>(n, kSectorSize - offset);
        piece(address >> kSectorShift, offset, chunk);
        address = (address + static_cast<std::uint32_t>(chunk)) & mask;
        n -= chunk;
    }
}

// The 3-byte command a 4-byte one does the same as, or 0.
std::uint8_t threeByteCommandOf(std::uint8_t opcode) {
    switch (opcode) {
    case kRead4: return kRead;
    case kPageProgram4: return kPageProgram;
    case kSectorErase4: return kSectorErase;
    case kSubsectorErase4: return kSubsectorErase;
    default: return 0;
    }
}

// A size in KiB or MiB as the setting gives it: a power of two within [least, most].
std::optional<std::uint32_t> sizeSetting(const std::string& text, std::uint32_t unit, std::uint32_t least,
                                         std::uint32_t most) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return {};
    const std::uint32_t bytes = static_cast<std::uint32_t>(std::stoul(text)) * unit;
    if (bytes < least || bytes > most || (bytes & (bytes - 1)) != 0) return {};
    return bytes;
}

// One "key=value" (or "no-sfdp") of an id: part; false for one not known.
bool applySetting(const std::string& setting, FlashModel& model) {
    constexpr std::uint32_t kKiB = 1u << 10;
    constexpr std::uint32_t kMiB = 1u << 20;
    constexpr std::uint32_t kLargestErase = 256u << 10;
    constexpr std::uint32_t kLargePage = 512;
    if (setting == "no-sfdp") {
        model.sfdp.present = false;
        return true;
    }
    const std::size_t equals = setting.find('=');
    if (equals == std::string::npos) return false;
    const std::string key = setting.substr(0, equals);
    const std::string value = setting.substr(equals + 1);
    std::optional<std::uint32_t> bytes;
    if (key == "size") {
        bytes = sizeSetting(value, kMiB, kMiB, kLargestFlashSize);
        if (bytes) model.size = *bytes;
    } else if (key == "sector") {
        bytes = sizeSetting(value, kKiB, kSubsectorSize, kLargestErase);
        if (bytes) model.sectorEraseSize = *bytes;
    } else if (key == "sfdp-sector") {
        bytes = sizeSetting(value, kKiB, kSubsectorSize, kLargestErase);
        if (bytes) model.sfdp.sectorErase = *bytes;
    } else if (key == "page") {
        if (value == "256" || value == "512") bytes = value == "256" ? kPageSize : kLargePage;
        if (bytes) model.sfdp.pageSize = *bytes;
    } else if (key == "addr") {
        model.fourByteCommands = value == "4";
        return value == "3" || value == "4";
    }
    return bytes.has_value();
}

// id:HHHHHH (or six bytes) for a part of that identification otherwise like the
// N25Q128A, with settings after commas that change its size, what its sector erase
// does and what its SFDP says.
std::optional<FlashModel> describedModel(const std::string& name) {
    FlashModel model;
    const std::string prefix = "id:";
    const std::size_t comma = std::min(name.find(','), name.size());
    const std::string id = name.substr(0, comma);
    const std::size_t bytes = (id.size() - std::min(id.size(), prefix.size())) / 2;
    const bool sized = bytes == kJedecIdBytes || bytes == kLongestIdSetting;
    if (!sized || id.size() != prefix.size() + 2 * bytes || id.compare(0, prefix.size(), prefix) != 0) return {};
    model.identification = {};
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::string digits = id.substr(prefix.size() + 2 * i, 2);
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return {};
        model.identification[i] = static_cast<std::uint8_t>(std::stoul(digits, nullptr, kHexBase));
    }
    for (std::size_t at = comma; at < name.size();) {
        const std::size_t next = std::min(name.find(',', at + 1), name.size());
        if (!applySetting(name.substr(at + 1, next - at - 1), model)) return {};
        at = next;
    }
    if (model.size > kFlashSize) model.fourByteCommands = true;
    return model;
}

}  // namespace

std::optional<FlashModel> flashModelNamed(const std::string& name) {
    for (const NamedModel& named : kNamedModels) {
        if (name != named.name) continue;
        FlashModel model = named.model;
        model.sfdp.quadEnable = named.quadEnable;
        model.fourByteCommands = named.fourByteCommands || model.size > kFlashSize;
        model.fourBlockProtectBits = named.fourBlockProtectBits;
        if (named.uniformLargeSectors) {
            model.sectorEraseSize = kUniformLargeSector;
            model.subsectorErase = false;
        }
        return model;
    }
    return describedModel(name);
}

Flash::Flash(const FlashFaults& faults, const Timing& timing, const FlashModel& model)
    : faults_(faults), model_(model), sfdp_(sfdpArea(model)), timing_(timing), sectors_(model.size / kSectorSize),
      second_(model.status2.value_or(model.configuration.value_or(0))) {
    std::sort(faults_.flippedBytes.begin(), faults_.flippedBytes.end());
}

// Returns the start of the sector, not the byte at address, so callers add the offset themselves.
// A sector is filled with the erased value when it is first allocated, which keeps its untouched
// bytes reading as they did while it was null.
std::uint8_t* Flash::writableSector(std::uint32_t address) {
    auto& sector = sectors_[(address & addressMask()) >> kSectorShift];
    if (!sector) {
        sector = std::make_unique<Sector>();
        sector->fill(kErasedByte);
    }
    return sector->data();
}

// Puts contents in place directly: old bytes are overwritten, not ANDed as in programPage, and
// neither protection nor write enable is asked. It sets dirty_ but adds nothing to changes_.
void Flash::load(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
    forEachSectorPiece(address, addressMask(), n, [&](std::uint32_t sector, std::uint32_t offset, std::size_t chunk) {
        // Compared with itself one byte on: all equal, and the first is 0xFF.
        const bool erased = data[0] == kErasedByte && std::memcmp(data, data + 1, chunk - 1) == 0;
        // An erased piece for a null sector is skipped, since it already reads that way and needs
        // no memory. An allocated sector must be written even then, because it may hold other
        // data.
        if (!erased || sectors_[sector]) std::memcpy(writableSector(sector << kSectorShift) + offset, data, chunk);
        data += chunk;
    });
    dirty_ = true;
}

// Gives the bytes as stored; copyOut lays the weak bits and flipped bytes over them for reads on
// the bus.
void Flash::store(std::uint32_t address, std::uint8_t* out, std::size_t n) const {
    forEachSectorPiece(address, addressMask(), n, [&](std::uint32_t sector, std::uint32_t offset, std::size_t chunk) {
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
    settleWeakBits(0, size(), nullptr);
    dirty_ = true;
    // One range covering the whole array replaces the earlier ones, which it contains.
    changes_.assign(1, {0, size()});
}

// A value of 0xFF is kept as 0xFC, or as 0x9C under the Spansion scheme, so a write can't set the
// busy or write enable bit.
void Flash::setNonVolatileStatus(std::uint8_t bits) {
    statusBits_ = bits & (model_.protection == FlashModel::Protection::Spansion ? kSpansionWritableBits
                                                                              : kWritableStatusBits);
    statusDirty_ = true;
}

// Resets only what belongs to a frame. The write enable latch, the error flags and a running
// operation carry over, as a write enable and the command it allows come in separate frames.
void Flash::startFrame(bool selected) {
    live_.selected = selected;
    live_.phase = Phase::Opcode;
    live_.bytesInCommand = 0;
    live_.bitsInByte = 0;
    live_.current = kErasedByte;
    live_.dataOut = true;
}

void Flash::setLive(const Live& live, Picos now, Picos busyLeft) {
    live_ = live;
    // The stored end time is replaced by one counted from now, so a state taken on one clock can
    // go on under another. busyLeft gives the matching remainder.
    live_.busyUntil = now + busyLeft;
}

// An operation past its end counts as 0 even if settle hasn't yet cleared operating.
Picos Flash::busyLeft(Picos now) const {
    return live_.operating && live_.busyUntil > now ? live_.busyUntil - now : 0;
}

// With the absent fault the chip never becomes selected, so edges are ignored and exchange returns
// 0xFF throughout.
void Flash::select(Picos) { startFrame(!faults_.absent); }

void Flash::deselect(Picos now) {
    // Write-type commands only count when chip select rises on a byte boundary.
    if (live_.selected && live_.bitsInByte == 0) {
        // A frame without any clocks gets here too. live_.opcode then still holds the previous
        // command, and it is the byte count of 0 that makes both calls below return without
        // acting.
        countPageSend();
        execute(now);
    }
    startFrame(false);
}

void Flash::risingEdge(bool dataIn, Picos now) {
    if (!live_.selected) return;
    // Most significant bit first. shiftIn needs no clearing between bytes, since eight shifts push
    // out the old ones.
    live_.shiftIn = static_cast<std::uint8_t>((live_.shiftIn << 1) | (dataIn ? 1 : 0));
    if (++live_.bitsInByte == kBitsPerByte) {
        live_.bitsInByte = 0;
        consume(live_.shiftIn, now);
    }
}

void Flash::fallingEdge(Picos now) {
    if (!live_.selected) return;
    // A new byte is fetched once, before its first bit, and held for all eight, so a status byte
    // can't change halfway. After three bits in, the next one out is bit 7 - 3 = 4.
    if (live_.bitsInByte == 0) live_.current = output(now);
    live_.dataOut = ((live_.current >> (kTopBit - live_.bitsInByte)) & 1) != 0;
}

// True once further bytes in the frame can change neither the phase nor the output. A refused page
// program isn't there until its address is in: with 3 address bytes that is from the fourth byte
// on. In Done the byte count still matters, because execute checks it.
bool Flash::inert() const {
    if (live_.phase == Phase::Done) return true;
    return live_.phase == Phase::Ignored && (live_.opcode != kPageProgram || live_.bytesInCommand > static_cast<std::uint64_t>(live_.addressLength));
}

// Whole-byte counterpart of the two edge methods, to be used on a byte boundary. A null in sends
// fill n times and a null out drops the answer. Byte i happens at start + i * byteTime. Data
// phases are copied in blocks and the others go through consume, and both ways must leave live_ in
// the same state.
void Flash::exchange(const std::uint8_t* in, std::uint8_t fill, std::uint8_t* out, std::size_t n,
                     Picos start, Picos byteTime) {
    if (!live_.selected) {  // no flash on the bus: the data line floats high
        if (out) std::memset(out, kErasedByte, n);
        return;
    }
    std::size_t i = 0;
    while (i < n) {
        std::size_t chunk = 1;
        switch (live_.phase) {
        case Phase::ReadData:
            // Stops at the end of the array; the mask then turns the address to 0 and the next
            // round goes on from there.
            chunk = std::min<std::size_t>(n - i, size() - live_.address);
            if (out) copyOut(out + i, live_.address, chunk);
            live_.address = static_cast<std::uint32_t>((live_.address + chunk) & addressMask());
            break;
        case Phase::ProgramData:
            // Data that runs past the page goes on at its start: 5 bytes sent from 2 bytes before
            // the end fill those 2 and then offsets 0 to 2, replacing what was there.
            chunk = std::min<std::size_t>(n - i, kPageSize - live_.pageOffset);
            if (in) {
                std::memcpy(live_.pageBuffer.data() + live_.pageOffset, in + i, chunk);
            } else {
                std::memset(live_.pageBuffer.data() + live_.pageOffset, fill, chunk);
            }
            if (out) std::memset(out + i, kErasedByte, chunk);
            live_.pageOffset = static_cast<std::uint32_t>((live_.pageOffset + chunk) % kPageSize);
            break;
        case Phase::Ignored:
            // The address bytes of a refused page program still go through consume, which collects
            // them in ignoredAddress for countPageSend.
            if (live_.opcode == kPageProgram && live_.bytesInCommand <= static_cast<std::uint64_t>(live_.addressLength)) {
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
            // One byte at a time, because the answer depends on when it is sent: a status read
            // across the end of an operation must show busy in the earlier bytes and ready in the
            // later ones.
            const Picos now = start + i * byteTime;
            if (out) out[i] = live_.current;
            consume(in ? in[i] : fill, now);
            live_.current = output(now + byteTime);
            ++i;
            continue;
        }
        }
        // consume() counts the bytes of the one-byte path itself.
        live_.bytesInCommand += chunk;
        i += chunk;
    }
    // The block copies leave current stale, so it is fetched again here. The next exchange or
    // rising edge then finds the right byte and its top bit already waiting.
    live_.current = output(start + n * byteTime);
    live_.dataOut = (live_.current >> kTopBit) != 0;
}

std::uint8_t Flash::output(Picos now) {
    switch (live_.phase) {
    case Phase::ReadData: return readByte(live_.address);
    case Phase::StatusData: return status(now);
    case Phase::FlagStatusData: return static_cast<std::uint8_t>(live_.flagErrors | (busy(now) ? 0 : kFlagReady));
    case Phase::RegisterData: return live_.registerValue;
    case Phase::IdData:
        return live_.idPosition < model_.identification.size() ? model_.identification[live_.idPosition]
                                                                : kIdPadding;
    case Phase::SfdpData: return live_.address < sfdp_.size() ? sfdp_[live_.address] : kErasedByte;
    case Phase::UniqueIdData: {
        // The datasheet says nothing of the bytes past the 64 bits: they are not driven here.
        const std::uint32_t at = live_.idPosition - kUniqueIdDummyBytes;
        return live_.idPosition >= kUniqueIdDummyBytes && at < kUniqueIdBytes ? uniqueId_[at] : kErasedByte;
    }
    default: return kErasedByte;  // not driving DO
    }
}

void Flash::consume(std::uint8_t byte, Picos now) {
    ++live_.bytesInCommand;
    switch (live_.phase) {
    case Phase::Opcode: beginCommand(byte, now); break;
    case Phase::Address:
        live_.address = ((live_.address << kBitsPerByte) | byte) & addressMask();
        if (--live_.addressBytesLeft == 0) addressComplete();
        break;
    case Phase::Dummy: live_.phase = live_.opcode == kReadSfdp ? Phase::SfdpData : Phase::ReadData; break;
    case Phase::SfdpData:
    case Phase::ReadData: live_.address = (live_.address + 1) & addressMask(); break;
    case Phase::ProgramData:
        live_.pageBuffer[live_.pageOffset] = byte;
        live_.pageOffset = (live_.pageOffset + 1) % kPageSize;
        break;
    case Phase::StatusData:
        if (!live_.statusPolled) {
            live_.statusPolled = true;
            if (live_.current & kBusyBit) ++counters_.busyPolls;
        }
        break;
    case Phase::WriteStatusData:
        // 0x01 brings the status register, then a second register; 0x31 only that.
        if (live_.opcode == kWriteStatus && live_.bytesInCommand == kStatusWriteLength) {
            live_.newStatus = byte;
        } else {
            live_.newSecond = byte;
            live_.phase = Phase::Done;
        }
        break;
    case Phase::IdData:
    case Phase::UniqueIdData: ++live_.idPosition; break;
    case Phase::FlagStatusData:
    case Phase::RegisterData: break;
    case Phase::Ignored:
        // The address of a refused page program still counts the page as sent.
        if (live_.opcode == kPageProgram && live_.bytesInCommand <= eraseLength()) {
            live_.ignoredAddress = ((live_.ignoredAddress << kBitsPerByte) | byte) & addressMask();
        }
        break;
    case Phase::Done: break;
    }
}

void Flash::beginCommand(std::uint8_t opcode, Picos now) {
    ++counters_.commands[opcode];
    if (faults_.killAt != 0 && opcode == faults_.killOpcode && counters_.commands[opcode] == faults_.killAt) killDue_ = true;
    // A 4-byte command is its 3-byte one with a fourth address byte.
    live_.addressLength = kAddressBytes;
    if (model_.fourByteCommands && threeByteCommandOf(opcode) != 0) {
        opcode = threeByteCommandOf(opcode);
        live_.addressLength = kFourAddressBytes;
    }
    live_.opcode = opcode;
    // Only the two status reads are taken while the flash is busy, and Infineon's
    // clear of its error flags while they hold it busy.
    const bool clearsErrors = opcode == kClearStatusErrors && live_.statusErrors != 0;
    if (opcode != kReadStatus && opcode != kReadFlagStatus && !clearsErrors && busy(now)) {
        live_.phase = Phase::Ignored;
        live_.ignoredAddress = 0;
        return;
    }
    switch (opcode) {
    case kReadId:
    case kReadIdAlt:
    case kReadIdMultipleIo:
        live_.phase = Phase::IdData;
        live_.idPosition = 0;
        break;
    case kReadUniqueId:
        if (!model_.uniqueId) {
            live_.phase = Phase::Ignored;
            break;
        }
        live_.phase = Phase::UniqueIdData;
        live_.idPosition = 0;
        break;
    case kReadFlagStatus: live_.phase = Phase::FlagStatusData; break;
    case kReadVolatileConfig:
    case kReadNonVolatileConfig:
    case kReadEnhancedVolatileConfig:
        live_.phase = Phase::RegisterData;
        live_.registerValue = opcode == kReadVolatileConfig      ? kVolatileConfig
                         : opcode == kReadNonVolatileConfig ? kNonVolatileConfig
                                                            : kEnhancedVolatileConfig;
        break;
    case kReadStatus:
        live_.phase = Phase::StatusData;
        live_.statusPolled = false;
        break;
    case kReadStatus2:
        live_.phase = model_.status2 ? Phase::RegisterData : Phase::Ignored;
        live_.registerValue = second_;
        break;
    case kReadConfiguration:
        live_.phase = model_.configuration ? Phase::RegisterData : Phase::Ignored;
        live_.registerValue = second_;
        break;
    case kWriteEnable:
    case kWriteDisable:
    case kClearFlagStatus:
    case kBulkErase:
    case kBulkEraseAlt: live_.phase = Phase::Done; break;
    case kClearStatusErrors: live_.phase = spansion() ? Phase::Done : Phase::Ignored; break;
    case kWriteStatus: live_.phase = Phase::WriteStatusData; break;
    case kWriteStatus2:
        live_.phase = model_.protection == FlashModel::Protection::Winbond ? Phase::WriteStatusData : Phase::Ignored;
        break;
    case kRead: expectAddress(Phase::ReadData); break;
    case kFastRead:
    case kReadSfdp: expectAddress(Phase::Dummy); break;
    case kPageProgram: expectAddress(Phase::ProgramData); break;
    case kSectorErase: expectAddress(Phase::Done); break;
    case kSubsectorErase:
        if (model_.subsectorErase) {
            expectAddress(Phase::Done);
        } else {
            live_.phase = Phase::Ignored;
        }
        break;
    default: live_.phase = Phase::Ignored; break;
    }
}

void Flash::expectAddress(Phase after) {
    live_.phase = Phase::Address;
    live_.afterAddress = after;
    live_.addressBytesLeft = live_.addressLength;
    // consume shifts bytes into address, so what the last command left there must go.
    live_.address = 0;
}

void Flash::addressComplete() {
    live_.phase = live_.afterAddress;
    if (live_.phase == Phase::ProgramData) {
        // Bytes the host doesn't send stay 0xFF, and ANDing with 0xFF leaves the stored byte as it
        // was.
        live_.pageBuffer.fill(kErasedByte);
        live_.pageOffset = live_.address % kPageSize;
    }
}

void Flash::execute(Picos now) {
    if (live_.phase == Phase::Ignored || live_.bytesInCommand == 0) return;
    switch (live_.opcode) {
    case kWriteEnable:
        if (live_.bytesInCommand == kOpcodeOnly) live_.writeEnabled = true;
        break;
    case kWriteDisable:
        if (live_.bytesInCommand == kOpcodeOnly) live_.writeEnabled = false;
        break;
    case kClearFlagStatus:
        if (live_.bytesInCommand == kOpcodeOnly) live_.flagErrors = 0;
        break;
    case kClearStatusErrors:
        if (live_.bytesInCommand == kOpcodeOnly) live_.statusErrors = 0;
        break;
    case kWriteStatus:
    case kWriteStatus2: executeRegisterWrite(now); break;
    case kPageProgram: executeProgram(now); break;
    case kSectorErase:
    case kSubsectorErase: executeErase(now); break;
    case kBulkErase:
    case kBulkEraseAlt:
        if (live_.bytesInCommand != kOpcodeOnly || !live_.writeEnabled) return;
        if (rangeProtected(0, size())) {
            refuse(kFlagEraseError, kSpansionEraseError);
            return;
        }
        beginUnderway(Underway::Kind::Erase, 0, size());
        eraseAll();
        startOperation(now, timing_.duration(model_.times.chipErase, live_.opcode, 0));
        break;
    default: break;
    }
}

void Flash::executeProgram(Picos now) {
    // Needs at least one data byte after the address. Without the write enable latch the command
    // is dropped silently, with no error flag.
    if (live_.bytesInCommand < eraseLength() + 1 || !live_.writeEnabled) return;
    if (rangeProtected(live_.address & ~(kPageSize - 1), kPageSize)) {
        refuse(kFlagProgramError, kSpansionProgramError);
        return;
    }
    beginUnderway(Underway::Kind::Program, live_.address & ~(kPageSize - 1), kPageSize);
    programPage();
    startOperation(now, timing_.duration(model_.times.pageProgram, live_.opcode,
                                         live_.address & ~(kPageSize - 1)));
}

void Flash::executeErase(Picos now) {
    if (live_.bytesInCommand != eraseLength() || !live_.writeEnabled) return;
    const bool sector = live_.opcode == kSectorErase;
    const std::uint32_t size = sector ? model_.sectorEraseSize : kSubsectorSize;
    // Micron refuses a subsector erase in a protected sector; Winbond any erase
    // that reaches protected data.
    const std::uint32_t checked =
        model_.protection == FlashModel::Protection::Winbond ? size : std::max(size, kSectorSize);
    // Infineon erases 4 KiB only in its parameter sectors, and flags it elsewhere.
    const bool outsideParameters = spansion() && !sector && live_.address >= kSpansionParameterArea;
    if (outsideParameters || rangeProtected(live_.address & ~(checked - 1), checked)) {
        refuse(kFlagEraseError, kSpansionEraseError);
        return;
    }
    beginUnderway(Underway::Kind::Erase, live_.address & ~(size - 1), size);
    erase(live_.address, size);
    startOperation(now, timing_.duration(sector ? model_.times.sectorErase : model_.times.subsectorErase, live_.opcode,
                                         live_.address & ~(size - 1)));
}

// Nothing runs in the background: an operation ends when someone next asks after its time is over.
// The write enable latch drops only then, so it reads as set while the work goes on. With
// stuckBusy the end never comes.
void Flash::settle(Picos now) {
    if (live_.operating && !faults_.stuckBusy && now >= live_.busyUntil) {
        live_.operating = false;
        live_.writeEnabled = false;
        underway_.kind = Underway::Kind::None;
    }
}

void Flash::refuse(std::uint8_t flagError, std::uint8_t statusError) {
    // Micron flags a refused operation in its flag status register and stays ready;
    // Infineon flags it in the status register, and stays busy with its write enable
    // latch set until the flags are cleared.
    if (spansion()) {
        live_.statusErrors |= statusError;
    } else {
        live_.flagErrors |= kFlagProtectionError | flagError;
    }
}

bool Flash::busy(Picos now) {
    // Settled first, so an operation whose time is over isn't reported as running. Status errors
    // hold the chip busy without a time limit.
    settle(now);
    return live_.operating || live_.statusErrors != 0;
}

std::uint8_t Flash::status(Picos now) {
    // Must come before the sum below, because busy may clear writeEnabled. With level bits 0x1C,
    // the latch set and work going on, the answer is 0x1F.
    const bool working = busy(now);
    return static_cast<std::uint8_t>(statusBits_ | live_.statusErrors | (live_.writeEnabled ? kWriteEnableBit : 0) |
                                     (working ? kBusyBit : 0));
}

void Flash::startOperation(Picos now, Picos duration) {
    // Adds the planned time at the start, not the time that has really passed.
    counters_.busyTime += duration;
    underway_.began = now;
    underway_.duration = duration;
    live_.operating = true;
    live_.busyUntil = now + duration;
}

// Counts how often each page was sent, whether or not it was programmed. programsIgnored takes in
// those sent while busy or without write enable; a refusal for protection isn't added to it.
void Flash::countPageSend() {
    if (live_.opcode != kPageProgram || live_.bytesInCommand < eraseLength() + 1) return;
    const bool refused = live_.phase == Phase::Ignored;
    const std::uint32_t address = refused ? live_.ignoredAddress : live_.address;
    if (refused || !live_.writeEnabled) ++counters_.programsIgnored;
    auto& sends = counters_.sendsOfPage;
    if (sends.empty()) sends.assign(size() / kPageSize, 0);
    std::uint8_t& count = sends[address / kPageSize];
    // Stops at 255 so that the small counter can't wrap to 0.
    if (count < UINT8_MAX) ++count;
    counters_.mostSendsOfAPage = std::max<std::uint32_t>(counters_.mostSendsOfAPage, count);
}

std::pair<std::uint32_t, std::uint32_t> Flash::protectedRange() const {
    // Macronix and Infineon keep TB in a configuration register; Micron and Winbond at
    // status bit 5.
    bool bottom = (statusBits_ & kBottomBit) != 0;
    if (model_.protection == FlashModel::Protection::Macronix) {
        bottom = (second_ & kMacronixBottomBit) != 0;
    } else if (spansion()) {
        bottom = (second_ & kSpansionBottomBit) != 0;
    }
    const std::uint32_t flashSize = size();
    const auto atEnd = [bottom, flashSize](std::uint32_t length) {
        return std::make_pair(bottom ? 0 : flashSize - length, length);
    };
    // Level n protects 2^(n-1) sectors, the whole flash once that reaches its size.
    const auto sectorsAtEnd = [atEnd, flashSize](int level) {
        if (level == 0) return std::make_pair(0u, 0u);
        const std::uint64_t sectors = std::uint64_t{1} << (level - 1);
        return atEnd(static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors * kSectorSize, flashSize)));
    };
    const int low = (statusBits_ >> kProtectLowShift) & kProtectLowMask;
    if (model_.protection == FlashModel::Protection::Micron) {
        return sectorsAtEnd(low + ((statusBits_ >> kProtectHighShift) & 1) * kProtectHighWeight);
    }
    if (model_.protection == FlashModel::Protection::Macronix) {
        return sectorsAtEnd((statusBits_ >> kProtectLowShift) & kMacronixLevelMask);
    }
    if (spansion()) {
        if (low == 0) return {0, 0};
        return low == kWinbondAll ? std::make_pair(0u, flashSize) : atEnd((flashSize / kSpansionBlocks) << (low - 1));
    }
    std::pair<std::uint32_t, std::uint32_t> range{0, 0};
    if (model_.fourBlockProtectBits) {
        // BP3-BP0 count 64 KiB blocks from the top, from the bottom with TB at bit 6.
        const bool fromBottom = (statusBits_ & kWinbondLargeBottomBit) != 0;
        const int level = (statusBits_ >> kProtectLowShift) & kMacronixLevelMask;
        const std::uint64_t blocks = level == 0 ? 0 : std::uint64_t{1} << (level - 1);
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks * kSectorSize, flashSize));
        range = {fromBottom ? 0 : flashSize - length, length};
    } else if (low == kWinbondAll) {
        range = {0, flashSize};
    } else if (low > 0 && (statusBits_ & kWinbondSecBit)) {
        range = atEnd(kWinbondSecStep << (std::min(low, kWinbondSecLargestLevel) - 1));
    } else if (low > 0) {
        range = atEnd(kWinbondBlock << (low - 1));
    }
    if ((second_ & kWinbondCmpBit) == 0) return range;
    if (range.second == 0) return {0, flashSize};
    if (range.second == flashSize) return {0, 0};
    return range.first == 0 ? std::make_pair(range.second, flashSize - range.second) : std::make_pair(0u, range.first);
}

bool Flash::rangeProtected(std::uint32_t start, std::uint32_t size) const {
    const auto [first, length] = protectedRange();
    // Both ranges leave out their end, so a page that stops exactly where protection starts is
    // free.
    return length > 0 && start < first + length && first < start + size;
}

std::uint8_t Flash::readByte(std::uint32_t address) const {
    const bool flipped = std::binary_search(faults_.flippedBytes.begin(), faults_.flippedBytes.end(), address);
    const auto& sector = sectors_[address >> kSectorShift];
    const std::uint8_t stored = sector ? (*sector)[address % kSectorSize] : kErasedByte;
    // The fault inverts bit 0 of what is read; the stored byte stays as it is.
    return static_cast<std::uint8_t>(weakRead(address, stored) ^ (flipped ? 1 : 0));
}

// Bulk form of readByte with the same layers in the same order: stored data, weak bits, flipped
// bytes. The run must not pass the end of the array, which exchange sees to by cutting its chunks
// there.
void Flash::copyOut(std::uint8_t* out, std::uint32_t address, std::size_t n) const {
    store(address, out, n);
    for (auto it = weak_.lower_bound(address); it != weak_.end() && it->first < address + n; ++it) {
        out[it->first - address] = weakRead(it->first, out[it->first - address]);
    }
    const auto& flips = faults_.flippedBytes;
    for (auto it = std::lower_bound(flips.begin(), flips.end(), address); it != flips.end() && *it < address + n; ++it) {
        out[*it - address] ^= 1;
    }
}

void Flash::programPage() {
    std::uint8_t* page = writableSector(live_.address) + (live_.address % kSectorSize & ~(kPageSize - 1));
    // Programming only clears bits: 0xF0 stored and 0x3C sent leave 0x30. Getting a 1 back takes
    // an erase.
    for (std::uint32_t i = 0; i < kPageSize; ++i) page[i] &= live_.pageBuffer[i];
    settleWeakBits(live_.address & ~(kPageSize - 1), kPageSize, live_.pageBuffer.data());
    dirty_ = true;
    recordChange(live_.address & ~(kPageSize - 1), kPageSize);
}

void Flash::recordChange(std::uint32_t start, std::uint32_t length) {
    // Past this many, one range of the whole array is shorter to keep.
    constexpr std::size_t kMostChanges = 4096;
    // Once the whole array is listed there is nothing to add.
    if (changes_.size() == 1 && changes_[0].second == size()) return;
    // Pages programmed one after the other make one range.
    if (!changes_.empty() && changes_.back().first + changes_.back().second == start) {
        changes_.back().second += length;
        return;
    }
    if (changes_.size() == kMostChanges) {
        changes_.assign(1, {0, size()});
        return;
    }
    changes_.emplace_back(start, length);
}

void Flash::erase(std::uint32_t address, std::uint32_t size) {
    const std::uint32_t start = address & ~(size - 1);
    if (size >= kSectorSize) {
        for (std::uint32_t at = start; at < start + size; at += kSectorSize) sectors_[at >> kSectorShift].reset();
    } else if (sectors_[start >> kSectorShift]) {
        std::memset(writableSector(start) + start % kSectorSize, kErasedByte, size);
    }
    settleWeakBits(start, size, nullptr);
    dirty_ = true;
    recordChange(start, size);
}

}  // namespace vornasim
