#include "sim/fpga.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

namespace vornasim {
namespace {

// The Kintex-7 devices and their IDCODEs (revision bits clear).
constexpr FpgaDevice kKintex7[] = {
    {"XC7K70T", 0x03647093},  {"XC7K160T", 0x0364C093}, {"XC7K325T", 0x03651093}, {"XC7K355T", 0x03747093},
    {"XC7K410T", 0x03656093}, {"XC7K420T", 0x03752093}, {"XC7K480T", 0x03751093},
};
constexpr std::uint32_t kIdcodeDeviceBits = 0x0FFFFFFF;

constexpr std::uint32_t kSyncWord = 0xAA995566;
constexpr std::uint32_t kWordBytes = 4;

// Packet headers: type in bits 31-29; a type 1 header has its opcode in 28-27, its
// register in 17-13 and a word count in 10-0; a type 2 header a word count in 26-0
// for the register of the type 1 header before it.
constexpr int kTypeShift = 29;
constexpr std::uint32_t kType1 = 1;
constexpr std::uint32_t kType2 = 2;
constexpr int kOpcodeShift = 27;
constexpr std::uint32_t kOpcodeMask = 3;
constexpr std::uint32_t kOpcodeNop = 0;
constexpr std::uint32_t kOpcodeRead = 1;
constexpr std::uint32_t kOpcodeWrite = 2;
constexpr int kRegisterShift = 13;
constexpr std::uint32_t kRegisterMask = 0x1F;
constexpr std::uint32_t kType1CountMask = 0x7FF;
constexpr std::uint32_t kType2CountMask = 0x7FFFFFF;

// Configuration registers the model follows.
constexpr std::uint32_t kCmd = 0x04;
constexpr std::uint32_t kCtl0 = 0x05;
constexpr std::uint32_t kMask = 0x06;
constexpr std::uint32_t kIdcode = 0x0C;
constexpr std::uint32_t kWbstar = 0x10;
constexpr std::uint32_t kTimer = 0x11;
constexpr std::uint32_t kBspi = 0x1F;
// CMD codes.
constexpr std::uint32_t kCommandStart = 0x05;
constexpr std::uint32_t kCommandDesync = 0x0D;
constexpr std::uint32_t kCommandIprog = 0x0F;
constexpr std::uint32_t kCommandBspiRead = 0x12;
// CTL0 bit 10 set: no fallback when configuration fails.
constexpr std::uint32_t kCtl0NoFallback = 1u << 10;
// TIMER bit 30: the watchdog watches configuration.
constexpr std::uint32_t kTimerWatchesConfiguration = 1u << 30;
constexpr std::uint32_t kWbstarStartAddress = 0x1FFFFFFF;
// BSPI: the read command in bits 7-0, the data lines in 9-8 (0 one, 1 two, 2 four).
constexpr std::uint32_t kBspiOpcodeMask = 0xFF;
constexpr int kBspiWidthShift = 8;
constexpr std::uint32_t kBspiWidthMask = 3;
constexpr int kWidths[] = {1, 2, 4};

// The first read: fast read, one data line, three address bytes, from 0.
constexpr std::uint8_t kFirstRead = 0x0B;
// What the model gives up on: jumps in one configuration, words in one attempt.
constexpr int kMostJumps = 4;
constexpr std::uint64_t kMostWords = std::uint64_t{1} << 26;
constexpr std::size_t kChunk = 4096;
constexpr std::uint64_t kSeekBlock = 1u << 20;

// Reads as the FPGA's SPI master does: one read command running on.
class FlashStream {
public:
    FlashStream(Flash& flash, Picos now) : flash_(flash), now_(now), reach_(flash.masterReadReach(kFirstRead)) {}

    // A new read command: its address bytes reach what they reach, the rest is lost.
    void read(std::uint8_t opcode, std::uint32_t address) {
        opcode_ = opcode;
        reach_ = flash_.masterReadReach(opcode);
        address_ = address % reach_;
        have_ = 0;
        used_ = 0;
    }
    std::uint8_t opcode() const { return opcode_; }
    std::uint32_t address() const { return address_; }
    // Where the present read wraps to 0.
    std::uint32_t size() const { return reach_; }
    // Whether every read so far in the present command was answered.
    bool answered() const { return answered_; }

    std::uint8_t byte() {
        if (used_ == have_) fill();
        address_ = (address_ + 1) % reach_;
        return buffer_[used_++];
    }
    // Reads on past the next `word`, within `limit` bytes; false when it is not there.
    bool seek(std::uint32_t word, std::uint64_t limit) {
        const std::uint8_t pattern[kWordBytes] = {static_cast<std::uint8_t>(word >> 24),
                                                  static_cast<std::uint8_t>(word >> 16),
                                                  static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
        // Unread buffered bytes first, then blocks; the last three bytes of each carried
        // into the next, for a word that straddles them.
        std::vector<std::uint8_t> block(buffer_.begin() + static_cast<std::ptrdiff_t>(used_),
                                        buffer_.begin() + static_cast<std::ptrdiff_t>(have_));
        std::uint32_t next = (address_ + static_cast<std::uint32_t>(block.size())) % reach_;
        have_ = used_ = 0;
        for (std::uint64_t read = block.size();; ) {
            const auto found = std::search(block.begin(), block.end(), std::begin(pattern), std::end(pattern));
            if (found != block.end()) {
                const std::size_t after = static_cast<std::size_t>(found - block.begin()) + kWordBytes;
                address_ = static_cast<std::uint32_t>((next + reach_ - (block.size() - after)) % reach_);
                return true;
            }
            if (read >= limit) return false;
            const std::size_t carried = std::min<std::size_t>(block.size(), kWordBytes - 1);
            block.erase(block.begin(), block.end() - static_cast<std::ptrdiff_t>(carried));
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kSeekBlock, limit - read));
            block.resize(carried + n);
            answered_ = flash_.masterRead(opcode_, next, block.data() + carried, n, now_) && answered_;
            next = static_cast<std::uint32_t>((next + n) % reach_);
            read += n;
        }
    }
    std::uint32_t word() {
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < kWordBytes; ++i) value = (value << 8) | byte();
        return value;
    }
    void skip(std::uint64_t bytes) {
        const std::uint64_t buffered = have_ - used_;
        if (bytes <= buffered) {
            used_ += static_cast<std::size_t>(bytes);
        } else {
            used_ = have_;
            fillFrom(static_cast<std::uint32_t>((address_ + bytes) % reach_));
        }
        address_ = static_cast<std::uint32_t>((address_ + bytes) % reach_);
    }

private:
    void fill() { fillFrom(address_); }
    void fillFrom(std::uint32_t address) {
        answered_ = flash_.masterRead(opcode_, address, buffer_.data(), kChunk, now_) && answered_;
        have_ = kChunk;
        used_ = 0;
    }

    Flash& flash_;
    Picos now_;
    std::uint8_t opcode_ = kFirstRead;
    std::uint32_t reach_;
    std::uint32_t address_ = 0;
    bool answered_ = true;
    std::array<std::uint8_t, kChunk> buffer_{};
    std::size_t have_ = 0;
    std::size_t used_ = 0;
};

std::string hex(std::uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*x", digits, value);
    return text;
}

std::string deviceName(std::uint32_t idcode) {
    for (const FpgaDevice& device : kKintex7) {
        if (device.idcode == (idcode & kIdcodeDeviceBits)) return device.name;
    }
    return "not a Kintex-7";
}

// How one attempt, from one start address, ended.
struct Attempt {
    enum class End { Done, Jump, Error, Stuck } end = End::Stuck;
    std::string reason;
    std::uint32_t jumpTo = 0;
    bool fallbackAllowed = true;  // CTL0 as the attempt left it
};

// One configuration: attempts from 0, from a multiboot jump's target, and from 0
// again on fallback.
class Configuration {
public:
    Configuration(Flash& flash, const FpgaDevice& device, Picos now) : stream_(flash, now), device_(device) {}

    BootOutcome run() {
        std::uint32_t start = 0;
        for (int jumps = 0;; ++jumps) {
            outcome_.from = start;
            const Attempt attempt = from(start);
            if (attempt.end == Attempt::End::Done) return done();
            if (attempt.end == Attempt::End::Jump && jumps < kMostJumps) {
                start = attempt.jumpTo;
                continue;
            }
            if (attempt.end == Attempt::End::Jump) return failed("a boot loop: every image jumps on");
            const bool fallback = attempt.end == Attempt::End::Error && attempt.fallbackAllowed && !inFallback_;
            if (!fallback) return failed(attempt.reason);
            // Fallback: from 0 again, the watchdog off and IPROG ignored.
            inFallback_ = true;
            outcome_.fallback = true;
            watchdog_ = false;
            firstReason_ = attempt.reason;
            start = 0;
        }
    }

private:
    BootOutcome done() {
        outcome_.done = true;
        outcome_.reason.clear();
        return outcome_;
    }
    BootOutcome failed(const std::string& reason) {
        outcome_.done = false;
        outcome_.reason = firstReason_.empty() || firstReason_ == reason
                              ? reason
                              : firstReason_ + "; the fallback image failed too: " + reason;
        return outcome_;
    }

    // IPROG and fallback reset the configuration logic but WBSTAR and the watchdog.
    Attempt from(std::uint32_t start) {
        outcome_.width = 1;
        outcome_.idcode.reset();
        started_ = false;
        bspi_ = 0;
        stream_.read(kFirstRead, start);
        Attempt attempt;
        if (!findSync(start, attempt)) return attempt;
        return followPackets(attempt);
    }

    // Reads on from `start` until the sync word: the whole flash at most, the read
    // running on past the end to 0. Found only past the end, after a jump whose image
    // set the watchdog, it comes too late: the watchdog has run out first.
    bool findSync(std::uint32_t start, Attempt& attempt) {
        const std::uint64_t size = stream_.size();
        if (!stream_.seek(kSyncWord, size + kWordBytes)) {
            return stuck(attempt, "no sync word in the flash: nothing to configure from");
        }
        const std::uint64_t syncAt = (stream_.address() + size - kWordBytes) % size;
        if (syncAt < start && watchdog_) return stuck(attempt, "no sync word at " + hex(start, 6) + ": the watchdog ran out");
        return true;
    }

    bool stuck(Attempt& attempt, const std::string& reason) {
        attempt.end = watchdog_ ? Attempt::End::Error : Attempt::End::Stuck;
        attempt.reason = reason;
        return false;
    }

    Attempt followPackets(Attempt& attempt) {
        std::uint32_t lastRegister = 0;
        std::uint32_t mask = 0;
        for (std::uint64_t words = 0; words < kMostWords; ++words) {
            const std::uint32_t at = stream_.address();
            const std::uint32_t header = stream_.word();
            const std::uint32_t type = header >> kTypeShift;
            const std::uint32_t opcode = (header >> kOpcodeShift) & kOpcodeMask;
            std::uint32_t count = 0;
            if (type == kType1) {
                lastRegister = (header >> kRegisterShift) & kRegisterMask;
                count = header & kType1CountMask;
            } else if (type == kType2) {
                count = header & kType2CountMask;
            } else {
                return badPacket(attempt, header, at);
            }
            if (opcode == kOpcodeNop || count == 0) continue;
            if (opcode == kOpcodeRead) return badPacket(attempt, header, at);
            if (opcode != kOpcodeWrite) return badPacket(attempt, header, at);
            if (count > 1 || lastRegister != kCmd) {
                // Configuration data and registers the model does not follow: skipped,
                // their CRC not checked (its algorithm is not public).
                if (count == 1) {
                    const std::uint32_t value = stream_.word();
                    if (!write(lastRegister, value, mask, attempt)) return attempt;
                } else {
                    stream_.skip(std::uint64_t{count} * kWordBytes);
                }
                continue;
            }
            const std::uint32_t command = stream_.word();
            if (command == kCommandStart) started_ = true;
            if (command == kCommandDesync) return desync(attempt);
            if (command == kCommandIprog && !inFallback_) {
                attempt.end = Attempt::End::Jump;
                attempt.jumpTo = wbstar_ & kWbstarStartAddress;
                return attempt;
            }
            if (command == kCommandBspiRead && !switchReads()) {
                stuck(attempt, "hung: BSPI sets the reserved bus width (bits 9-8 both set), whose read is not documented");
                return attempt;
            }
        }
        stuck(attempt, "hung: the stream never ends");
        return attempt;
    }

    // A one-word register write; false when it ends the attempt.
    bool write(std::uint32_t reg, std::uint32_t value, std::uint32_t& mask, Attempt& attempt) {
        switch (reg) {
        case kMask: mask = value; break;
        case kCtl0: attempt.fallbackAllowed = ((value & mask) & kCtl0NoFallback) == 0; break;
        case kTimer: watchdog_ = !inFallback_ && (value & kTimerWatchesConfiguration) != 0; break;
        case kWbstar: wbstar_ = value; break;
        case kBspi: bspi_ = value; break;
        case kIdcode:
            outcome_.idcode = value;
            if ((value & kIdcodeDeviceBits) != device_.idcode) {
                attempt.end = Attempt::End::Error;
                attempt.reason = "IDCODE " + hex(value, 8) + " (" + deviceName(value) + ") is not this FPGA's (" +
                                 device_.name + ")";
                return false;
            }
            break;
        default: break;
        }
        return true;
    }

    // BSPI_READ: the read starts again at the next word with BSPI's command and width;
    // false for the reserved width, which the model does not guess at.
    bool switchReads() {
        const std::uint32_t lines = (bspi_ >> kBspiWidthShift) & kBspiWidthMask;
        if (lines >= std::size(kWidths)) return false;
        outcome_.width = kWidths[lines];
        stream_.read(static_cast<std::uint8_t>(bspi_ & kBspiOpcodeMask), stream_.address());
        return true;
    }

    Attempt desync(Attempt& attempt) {
        if (started_) {
            attempt.end = Attempt::End::Done;
            return attempt;
        }
        stuck(attempt, "the stream ends (DESYNC) without a START command");
        return attempt;
    }

    Attempt badPacket(Attempt& attempt, std::uint32_t header, std::uint32_t at) {
        if (started_) {  // DONE is already high; what follows START does not take it back
            attempt.end = Attempt::End::Done;
            return attempt;
        }
        std::string why = "hung: a packet the FPGA cannot follow (" + hex(header, 8) + ") at " + hex(at, 6);
        if (!stream_.answered()) {
            why = "hung: the flash does not answer the x" + std::to_string(outcome_.width) + " read (" +
                  hex(stream_.opcode(), 2) + ") the bitstream asks for";
        }
        // A bad packet raises no error the fallback logic sees.
        attempt.end = Attempt::End::Stuck;
        attempt.reason = why;
        return attempt;
    }

    FlashStream stream_;
    FpgaDevice device_;
    BootOutcome outcome_;
    std::string firstReason_;
    bool inFallback_ = false;
    bool watchdog_ = false;  // set by an image, kept across its jump
    bool started_ = false;
    std::uint32_t wbstar_ = 0;
    std::uint32_t bspi_ = 0;
};

}  // namespace

std::optional<FpgaDevice> fpgaNamed(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (const FpgaDevice& device : kKintex7) {
        if (upper == device.name) return device;
    }
    return std::nullopt;
}

BootOutcome configureFromFlash(Flash& flash, const FpgaDevice& device, Picos now) {
    return Configuration(flash, device, now).run();
}

std::string bootJson(const BootOutcome& outcome) {
    std::string reason;
    for (const char c : outcome.reason) {
        if (c == '"' || c == '\\') reason += '\\';
        reason += c;
    }
    const std::string idcode = outcome.idcode ? "\"" + hex(*outcome.idcode, 8) + "\"" : "null";
    return std::string("{\"done\":") + (outcome.done ? "true" : "false") + ",\"from\":" +
           std::to_string(outcome.from) + ",\"idcode\":" + idcode + ",\"width\":" + std::to_string(outcome.width) +
           ",\"fallback\":" + (outcome.fallback ? "true" : "false") + ",\"reason\":\"" + reason + "\"}";
}

}  // namespace vornasim
