#include "engine/bitstream.h"

#include <algorithm>
#include <cstdio>

namespace {

// Kintex-7 devices by IDCODE, bits 27-0 (AMD's 7 series configuration user guide).
struct Kintex7 {
    std::uint32_t idcode;
    const char* name;
};
constexpr Kintex7 kKintex7[] = {
    {0x03647093, "XC7K70T"},  {0x0364C093, "XC7K160T"}, {0x03651093, "XC7K325T"}, {0x03747093, "XC7K355T"},
    {0x03656093, "XC7K410T"}, {0x03752093, "XC7K420T"}, {0x03751093, "XC7K480T"},
};
constexpr std::uint32_t kIdcodeDeviceBits = 0x0FFFFFFF;

constexpr std::uint8_t kSyncWord[] = {0xAA, 0x99, 0x55, 0x66};
constexpr std::uint32_t kWordBytes = 4;
// What comes before the sync word: dummy words and the bus-width pattern.
constexpr std::uint32_t kDummyWord = 0xFFFFFFFF;
constexpr std::uint32_t kWidthPattern1 = 0x000000BB;
constexpr std::uint32_t kWidthPattern2 = 0x11220044;
constexpr std::uint32_t kLeadIn = 8 + 4;     // words
constexpr std::uint32_t kLeadIn32 = kMostWordsBeforeSync;

// Packet headers: type in bits 31-29; type 1: opcode 28-27, register 17-13, word
// count 10-0; type 2: word count 26-0 for the register of the type 1 before it.
constexpr int kTypeShift = 29;
constexpr std::uint32_t kType1 = 1;
constexpr std::uint32_t kType2 = 2;
constexpr int kOpcodeShift = 27;
constexpr std::uint32_t kOpcodeMask = 3;
constexpr std::uint32_t kOpcodeNop = 0;
constexpr std::uint32_t kOpcodeWrite = 2;
constexpr int kRegisterShift = 13;
constexpr std::uint32_t kRegisterMask = 0x1F;
constexpr std::uint32_t kType1CountMask = 0x7FF;
constexpr std::uint32_t kType2CountMask = 0x7FFFFFF;
// A packet longer than this (configuration data) is skipped over where bytes run out.
constexpr std::uint64_t kShortPacket = 1024;

constexpr std::uint32_t kCmd = 0x04;
constexpr std::uint32_t kIdcode = 0x0C;
constexpr std::uint32_t kWbstar = 0x10;
constexpr std::uint32_t kTimer = 0x11;
constexpr std::uint32_t kBspi = 0x1F;
constexpr std::uint32_t kCommandStart = 0x05;
constexpr std::uint32_t kCommandDesync = 0x0D;
constexpr std::uint32_t kCommandIprog = 0x0F;
constexpr std::uint32_t kCommandBspiRead = 0x12;
constexpr std::uint32_t kTimerWatchesConfiguration = 1u << 30;
constexpr std::uint32_t kWbstarStartAddress = 0x1FFFFFFF;
// BSPI: the read command in bits 7-0, the data lines in 9-8 (0 one, 1 two, 2 four).
constexpr std::uint32_t kBspiCodeMask = 0xFF;
constexpr int kBspiWidthShift = 8;
constexpr std::uint32_t kBspiWidthMask = 3;
constexpr int kWidths[] = {1, 2, 4};
// The read commands that take four address bytes.
constexpr std::uint8_t kFourByteReads[] = {0x0C, 0x3C, 0x6C, 0x13};

std::uint32_t wordAt(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

std::string hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

// Walks one stream's packets from just after its sync word.
class PacketWalk {
public:
    PacketWalk(const std::uint8_t* bytes, std::size_t length, Bitstream& stream)
        : PacketWalk(bytes, length, stream, stream.syncAt + kWordBytes) {}
    // From the packet header at `at`; `base`: what the bytes' offsets are counted from.
    PacketWalk(const std::uint8_t* bytes, std::size_t length, Bitstream& stream, std::size_t at,
               std::uint64_t base = 0)
        : bytes_(bytes), length_(length), stream_(stream), at_(at), base_(base) {}

    void walk() {
        std::uint32_t reg = 0;
        while (at_ + kWordBytes <= length_) {
            const std::uint32_t headerAt = static_cast<std::uint32_t>(at_);
            const std::uint32_t header = next();
            const std::uint32_t type = header >> kTypeShift;
            const std::uint32_t opcode = (header >> kOpcodeShift) & kOpcodeMask;
            if (type == kType1) reg = (header >> kRegisterShift) & kRegisterMask;
            if ((type != kType1 && type != kType2) || (opcode != kOpcodeNop && opcode != kOpcodeWrite)) {
                return stop("the FPGA cannot follow the word " + hex(header, 8) + " at offset " +
                            hex(static_cast<std::uint32_t>(headerAt + base_), 6));
            }
            const std::uint64_t count = header & (type == kType1 ? kType1CountMask : kType2CountMask);
            if (opcode == kOpcodeNop || count == 0) continue;
            if (count * kWordBytes > length_ - at_) {
                // Configuration data is skipped over; a short packet is read again whole.
                stream_.reach = base_ + at_ + count * kWordBytes;
                stream_.resumeAt = count * kWordBytes > kShortPacket ? stream_.reach : base_ + headerAt;
                return stop("it breaks off inside a packet", true);
            }
            if (count > 1) {
                at_ += count * kWordBytes;
                continue;
            }
            if (written(reg, next())) return finish();
        }
        stream_.resumeAt = base_ + at_;
        stop("it ends without a START command", true);
    }

private:
    std::uint32_t next() {
        const std::uint32_t word = wordAt(bytes_ + at_);
        at_ += kWordBytes;
        return word;
    }
    // A one-word register write; true at DESYNC.
    bool written(std::uint32_t reg, std::uint32_t value) {
        switch (reg) {
        case kIdcode: stream_.idcode = value; break;
        case kWbstar: wbstar_ = value & kWbstarStartAddress; break;
        case kTimer: stream_.watchdog = (value & kTimerWatchesConfiguration) != 0; break;
        case kBspi: bspi_ = value; break;
        case kCmd: return command(value);
        default: break;
        }
        return false;
    }
    bool command(std::uint32_t value) {
        if (value == kCommandStart) stream_.complete = true;
        if (value == kCommandIprog) stream_.jumpTo = wbstar_;
        if (value == kCommandBspiRead) switchReads();
        return value == kCommandDesync;
    }
    void switchReads() {
        SpiRead read;
        const std::uint32_t lines = (bspi_ >> kBspiWidthShift) & kBspiWidthMask;
        read.width = lines < std::size(kWidths) ? kWidths[lines] : 0;  // 0: a width the FPGA lacks
        read.code = static_cast<std::uint8_t>(bspi_ & kBspiCodeMask);
        read.addresses32 =
            std::find(std::begin(kFourByteReads), std::end(kFourByteReads), read.code) != std::end(kFourByteReads);
        stream_.switches.push_back(read);
        stream_.width = read.width;
        stream_.readCode = read.code;
        stream_.addresses32 = read.addresses32;
    }
    void finish() {
        stream_.end = static_cast<std::uint32_t>(at_);
        if (!stream_.complete) stream_.problem = "it ends (DESYNC) without a START command";
    }
    // The walk ends on a word the FPGA cannot follow, or where the bytes end
    // (`cutOff`). Once START has come, DONE is on its way: what follows changes nothing.
    void stop(const std::string& why, bool cutOff = false) {
        stream_.end = static_cast<std::uint32_t>(std::min(at_, length_));
        if (stream_.complete) return;
        stream_.cutOff = cutOff;
        stream_.problem = why;
    }

    const std::uint8_t* bytes_;
    std::size_t length_;
    Bitstream& stream_;
    std::size_t at_;
    std::uint64_t base_;
    std::uint32_t wbstar_ = 0;
    std::uint32_t bspi_ = 0;
};

// Where the words before a sync word (dummy words, the bus-width pattern) begin: at
// most as many as a design flow writes (8 dummy words, 72 for 32-bit addressing, then
// the pattern and two more), so erased flash before them is not taken for its start.
std::uint32_t paddingStart(const std::uint8_t* bytes, std::uint32_t syncAt, std::uint32_t floor, bool addresses32) {
    const std::uint32_t longest = (addresses32 ? kLeadIn32 : kLeadIn) * kWordBytes;
    std::uint32_t start = syncAt;
    while (start >= floor + kWordBytes && syncAt - start < longest) {
        const std::uint32_t word = wordAt(bytes + start - kWordBytes);
        if (word != kDummyWord && word != kWidthPattern1 && word != kWidthPattern2) break;
        start -= kWordBytes;
    }
    return start;
}

}  // namespace

bool Bitstream::readsOnFourLines() const {
    return std::any_of(switches.begin(), switches.end(), [](const SpiRead& read) { return read.width == 4; });
}

Bitstream bitstreamAt(const std::uint8_t* bytes, std::size_t length, std::uint32_t syncAt) {
    Bitstream stream;
    stream.start = stream.syncAt = syncAt;
    PacketWalk(bytes, length, stream).walk();
    return stream;
}

void continueBitstream(Bitstream& head, const std::uint8_t* bytes, std::size_t length) {
    const std::uint64_t from = head.resumeAt;
    const std::uint64_t reached = head.reach;
    head.cutOff = false;
    head.problem.clear();
    PacketWalk(bytes, length, head, 0, from).walk();
    head.end = static_cast<std::uint32_t>(head.end + from);
    head.reach = std::max(head.reach, reached);
}

std::vector<Bitstream> findBitstreams(const std::uint8_t* bytes, std::size_t length) {
    std::vector<Bitstream> streams;
    std::size_t from = 0;
    while (from < length) {
        const auto* found = std::search(bytes + from, bytes + length, std::begin(kSyncWord), std::end(kSyncWord));
        if (found == bytes + length) break;
        Bitstream stream;
        stream.syncAt = static_cast<std::uint32_t>(found - bytes);
        if (paddingStart(bytes, stream.syncAt, static_cast<std::uint32_t>(from), false) == stream.syncAt) {
            from = stream.syncAt + kWordBytes;
            continue;
        }
        PacketWalk(bytes, length, stream).walk();
        stream.start = paddingStart(bytes, stream.syncAt, static_cast<std::uint32_t>(from), stream.addresses32);
        from = std::max<std::size_t>(stream.end, stream.syncAt + kWordBytes);
        streams.push_back(stream);
    }
    return streams;
}

bool isReadCommand(std::uint8_t code, int width) {
    struct Read {
        std::uint8_t code;
        int width;
    };
    constexpr Read kReads[] = {{0x03, 1}, {0x0B, 1}, {0x13, 1}, {0x0C, 1}, {0x3B, 2}, {0x3C, 2}, {0x6B, 4}, {0x6C, 4}};
    return std::any_of(std::begin(kReads), std::end(kReads),
                       [&](const Read& read) { return read.code == code && read.width == width; });
}

const char* kintex7Named(std::uint32_t idcode) {
    for (const Kintex7& device : kKintex7) {
        if (device.idcode == (idcode & kIdcodeDeviceBits)) return device.name;
    }
    return nullptr;
}

std::string describeBitstream(const Bitstream& stream) {
    std::string text;
    if (!stream.idcode) {
        text = "no IDCODE";
    } else if (const char* name = kintex7Named(*stream.idcode)) {
        text = name;
    } else {
        text = "IDCODE " + hex(*stream.idcode, 8) + ", not a Kintex-7";
    }
    text += (stream.width == 0 ? ", BSPI's reserved width" : ", x" + std::to_string(stream.width)) + " (" +
            hex(stream.readCode, 2) + ")";
    if (stream.addresses32) text += ", 32-bit addresses";
    if (stream.jumpTo) text += "; jumps to " + hex(*stream.jumpTo, 6);
    return text;
}
