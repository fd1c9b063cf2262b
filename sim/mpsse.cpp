#include "sim/mpsse.h"

#include <algorithm>
#include <cstring>

namespace vornasim {
namespace {

// Opcodes of FTDI's MPSSE command set that are not data shifting.
constexpr std::uint8_t kSetLowPins = 0x80;
constexpr std::uint8_t kReadLowPins = 0x81;
constexpr std::uint8_t kSetHighPins = 0x82;
constexpr std::uint8_t kReadHighPins = 0x83;
constexpr std::uint8_t kLoopbackOn = 0x84;
constexpr std::uint8_t kLoopbackOff = 0x85;
constexpr std::uint8_t kSetDivisor = 0x86;
constexpr std::uint8_t kSendImmediate = 0x87;
constexpr std::uint8_t kWaitGpiol1High = 0x88;
constexpr std::uint8_t kWaitGpiol1Low = 0x89;
constexpr std::uint8_t kDivideBy5Off = 0x8A;
constexpr std::uint8_t kDivideBy5On = 0x8B;
constexpr std::uint8_t kThreePhaseOn = 0x8C;
constexpr std::uint8_t kThreePhaseOff = 0x8D;
constexpr std::uint8_t kClockBits = 0x8E;
constexpr std::uint8_t kClockBytes = 0x8F;
constexpr std::uint8_t kClockUntilGpiol1High = 0x94;
constexpr std::uint8_t kClockUntilGpiol1Low = 0x95;
constexpr std::uint8_t kAdaptiveOn = 0x96;
constexpr std::uint8_t kAdaptiveOff = 0x97;
constexpr std::uint8_t kClockBytesUntilGpiol1High = 0x9C;
constexpr std::uint8_t kClockBytesUntilGpiol1Low = 0x9D;
constexpr std::uint8_t kBadCommand = 0xFA;

// Clocking data out on TMS (ADBUS3, the flash's chip select here): a length byte and
// a data byte, sent LSB first; bit 7 of the data byte is held on data out. 0x6x also
// read data in. Bit 0 of the opcode: TMS changes on the falling edge.
constexpr std::uint8_t kTmsCommands[] = {0x4A, 0x4B, 0x6A, 0x6B, 0x6E, 0x6F};
constexpr std::uint8_t kTmsReadBit = 0x20;

// Data shifting: 0x10-0x3F; bit 6 (TMS) commands are answered as bad commands.
constexpr std::uint8_t kFirstShift = 0x10;
constexpr std::uint8_t kLastShift = 0x3F;
constexpr std::uint8_t kOutOnFallingBit = 0x01;
constexpr std::uint8_t kBitModeBit = 0x02;
constexpr std::uint8_t kInOnFallingBit = 0x04;
constexpr std::uint8_t kLsbFirstBit = 0x08;
constexpr std::uint8_t kWriteBit = 0x10;
constexpr std::uint8_t kReadBit = 0x20;
constexpr std::uint8_t kBitLengthMask = 0x07;

// Command lengths, opcode included.
constexpr std::size_t kNotACommand = 0;
constexpr std::size_t kOpcodeOnly = 1;
constexpr std::size_t kOneParameter = 2;
constexpr std::size_t kTwoParameters = 3;

constexpr std::uint8_t kClockPin = 0x01;      // ADBUS0
constexpr std::uint8_t kDataOutPin = 0x02;    // ADBUS1, to the flash's DI
constexpr std::uint8_t kDataInPin = 0x04;     // ADBUS2, from the flash's DO
constexpr std::uint8_t kChipSelectPin = 0x08; // ADBUS3, active low
constexpr std::uint8_t kGpiol1Pin = 0x20;     // ADBUS5, unconnected: reads high
constexpr std::uint8_t kControlPin = 0x80;    // ADBUS7: driven high, it holds the FPGA off the flash
constexpr std::uint8_t kAllHigh = 0xFF;
constexpr std::uint8_t kAllLow = 0x00;

constexpr std::uint64_t kDividedMegahertz = 12;  // 60 MHz / 5
constexpr std::uint64_t kMasterMegahertz = 60;
constexpr std::uint64_t kEdgesPerPeriod = 2;
constexpr int kBitsPerByte = 8;
constexpr int kTopBit = kBitsPerByte - 1;

std::uint8_t fillFor(bool level) { return level ? kAllHigh : kAllLow; }

bool isTmsCommand(std::uint8_t opcode) {
    return std::find(std::begin(kTmsCommands), std::end(kTmsCommands), opcode) != std::end(kTmsCommands);
}

}  // namespace

Mpsse::Mpsse(Flash& flash, RxQueue& rx, VirtualClock& clock) : flash_(flash), rx_(rx), clock_(clock) {}

void Mpsse::reset() {
    release();
    state_.lowValue = 0;
    state_.highValue = 0;
    state_.divisor = 0;
    state_.divideBy5 = true;
    state_.loopback = false;
}

void Mpsse::release() {
    setLowPins(state_.lowValue, 0);
    state_.highDirection = 0;
    dropPendingInput();
}

void Mpsse::dropPendingInput() {
    state_.commandHave = 0;
    state_.dataLeft = 0;
    state_.stalled = false;
}

Mpsse::Shift Mpsse::decode(std::uint8_t opcode) {
    return {(opcode & kOutOnFallingBit) != 0, (opcode & kBitModeBit) != 0, (opcode & kInOnFallingBit) != 0,
            (opcode & kLsbFirstBit) != 0,     (opcode & kWriteBit) != 0,   (opcode & kReadBit) != 0};
}

std::size_t Mpsse::commandLength(std::uint8_t opcode) {
    if (opcode >= kFirstShift && opcode <= kLastShift) {
        const Shift shift = decode(opcode);
        if (shift.bitMode) return shift.write ? kTwoParameters : kOneParameter;  // length, then the data byte
        return kTwoParameters;                                                   // LenL, LenH
    }
    if (isTmsCommand(opcode)) return kTwoParameters;
    switch (opcode) {
    case kSetLowPins:
    case kSetHighPins:
    case kSetDivisor:
    case kClockBytes:
    case kClockBytesUntilGpiol1High:
    case kClockBytesUntilGpiol1Low: return kTwoParameters;
    case kClockBits: return kOneParameter;
    case kReadLowPins:
    case kReadHighPins:
    case kLoopbackOn:
    case kLoopbackOff:
    case kSendImmediate:
    case kWaitGpiol1High:
    case kWaitGpiol1Low:
    case kDivideBy5Off:
    case kDivideBy5On:
    case kThreePhaseOn:
    case kThreePhaseOff:
    case kClockUntilGpiol1High:
    case kClockUntilGpiol1Low:
    case kAdaptiveOn:
    case kAdaptiveOff: return kOpcodeOnly;
    default: return kNotACommand;
    }
}

void Mpsse::feed(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && !state_.stalled) {
        if (state_.dataLeft > 0) {
            const std::size_t chunk = std::min(n, state_.dataLeft);
            shiftBytes(decode(state_.dataOpcode), data, chunk);
            data += chunk;
            n -= chunk;
            state_.dataLeft -= chunk;
            continue;
        }
        if (state_.commandHave == 0) {
            state_.commandNeed = commandLength(*data);
            if (state_.commandNeed == kNotACommand) {
                answer(kBadCommand, *data);
                ++data;
                --n;
                continue;
            }
        }
        const std::size_t take = std::min(n, state_.commandNeed - state_.commandHave);
        std::memcpy(state_.command.data() + state_.commandHave, data, take);
        state_.commandHave += take;
        data += take;
        n -= take;
        if (state_.commandHave == state_.commandNeed) {
            state_.commandHave = 0;
            run(state_.command.data());
        }
    }
}

void Mpsse::run(const std::uint8_t* command) {
    const std::uint8_t opcode = command[0];
    const std::size_t length16 = (command[1] | (command[2] << kBitsPerByte)) + std::size_t{1};
    if (opcode >= kFirstShift && opcode <= kLastShift) {
        const Shift shift = decode(opcode);
        if (shift.bitMode) {
            shiftBitCommand(shift, shift.write ? command[2] : 0, (command[1] & kBitLengthMask) + 1);
        } else if (shift.write) {
            state_.dataOpcode = opcode;
            state_.dataLeft = length16;  // the data follows, possibly in later writes
        } else {
            shiftBytes(shift, nullptr, length16);
        }
        return;
    }
    if (isTmsCommand(opcode)) {
        shiftTms((opcode & kTmsReadBit) != 0, command[2], (command[1] & kBitLengthMask) + 1);
        return;
    }
    switch (opcode) {
    case kSetLowPins: setLowPins(command[1], command[2]); break;
    case kSetHighPins:
        state_.highValue = command[1];
        state_.highDirection = command[2];
        break;
    case kReadLowPins: rx_.push(readLowPins(), clock_.now()); break;
    case kReadHighPins: rx_.push(readHighPins(), clock_.now()); break;
    case kLoopbackOn: state_.loopback = true; break;
    case kLoopbackOff: state_.loopback = false; break;
    case kSetDivisor: state_.divisor = static_cast<std::uint16_t>(length16 - 1); break;
    case kSendImmediate: rx_.sendImmediate(clock_.now()); break;
    case kDivideBy5Off: state_.divideBy5 = false; break;
    case kDivideBy5On: state_.divideBy5 = true; break;
    case kClockBits: clockOnly(command[1] + std::size_t{1}); break;
    case kClockBytes: clockOnly(length16 * kBitsPerByte); break;
    case kWaitGpiol1High:
    case kWaitGpiol1Low:
    case kClockUntilGpiol1High:
    case kClockUntilGpiol1Low: waitOnGpiol1(opcode, 0); break;
    case kClockBytesUntilGpiol1High:
    case kClockBytesUntilGpiol1Low: waitOnGpiol1(opcode, length16 * kBitsPerByte); break;
    default: break;  // three-phase and adaptive clocking change nothing the flash sees
    }
}

void Mpsse::waitOnGpiol1(std::uint8_t opcode, std::size_t clockBits) {
    const bool high = (readLowPins() & kGpiol1Pin) != 0;
    const bool wantsHigh = opcode == kWaitGpiol1High || opcode == kClockUntilGpiol1High ||
                           opcode == kClockBytesUntilGpiol1High;
    if (high == wantsHigh) return;  // the condition holds already
    if (clockBits > 0) {
        clockOnly(clockBits);
    } else {
        state_.stalled = true;  // waits for ever, as the chip would
    }
}

void Mpsse::answer(std::uint8_t a, std::uint8_t b) {
    std::uint8_t* out = rx_.append(2, clock_.now());
    out[0] = a;
    out[1] = b;
}

void Mpsse::shiftBytes(const Shift& shift, const std::uint8_t* out, std::size_t n) {
    const Picos start = clock_.now();
    const Picos duration = bitTime(n * kBitsPerByte);
    std::uint8_t* in = shift.read ? rx_.append(n, start + duration) : nullptr;
    const bool spiMode0 = !shift.lsbFirst && (!shift.write || shift.outOnFalling) &&
                          (!shift.read || !shift.inOnFalling);
    const bool fastPath = (spiMode0 || flash_.inert()) && !(state_.lowValue & kClockPin) && flash_.byteAligned();
    if (state_.loopback) {
        if (in && out) std::memcpy(in, out, n);
        if (in && !out) std::memset(in, fillFor(dataOutLevel()), n);
    } else if (!flashClocked()) {
        if (in) std::memset(in, fillFor(dataInLevel()), n);
    } else if (fastPath) {
        flash_.exchange(out, fillFor(dataOutLevel()), in, n, start, bitTime(kBitsPerByte));
    } else {
        shiftBits(shift, out, n * kBitsPerByte, in);
    }
    if (out) {
        const std::uint8_t last = out[n - 1];
        setDataOut(((shift.lsbFirst ? last >> kTopBit : last) & 1) != 0);
    }
    clock_.advance(duration);
}

void Mpsse::shiftBitCommand(const Shift& shift, std::uint8_t out, int bits) {
    const Picos start = clock_.now();
    const Picos duration = bitTime(bits);
    std::uint8_t* in = shift.read ? rx_.append(1, start + duration) : nullptr;
    const std::uint8_t* data = shift.write ? &out : nullptr;
    if (flashClocked()) {
        shiftBits(shift, data, bits, in);
    } else {
        // Bits are still shifted through the data pins, only the flash sees no clock.
        const bool inLevel = state_.loopback ? dataOutLevel() : dataInLevel();
        for (int k = 0; k < bits; ++k) {
            const bool bit = shift.lsbFirst ? ((out >> k) & 1) : ((out >> (kTopBit - k)) & 1);
            if (data) setDataOut(bit);
            if (in) {
                const bool level = state_.loopback && data ? bit : inLevel;
                *in = static_cast<std::uint8_t>(shift.lsbFirst ? (*in >> 1) | (level << kTopBit)
                                                               : (*in << 1) | level);
            }
        }
    }
    clock_.advance(duration);
}

// Edge by edge, as the pins see it. The MPSSE changes data out on the edge the
// opcode names, the flash samples DI on rising edges and changes DO on falling ones.
void Mpsse::shiftBits(const Shift& shift, const std::uint8_t* out, std::size_t bits, std::uint8_t* in) {
    const Picos start = clock_.now();
    const bool idleHigh = (state_.lowValue & kClockPin) != 0;
    auto bitOut = [&](std::size_t k) {
        const std::uint8_t byte = out[k / kBitsPerByte];
        const std::size_t position = k % kBitsPerByte;
        return ((shift.lsbFirst ? byte >> position : byte >> (kTopBit - position)) & 1) != 0;
    };
    auto capture = [&](std::size_t k) {
        std::uint8_t& byte = in[k / kBitsPerByte];
        const unsigned level = dataInLevel() ? 1 : 0;
        byte = static_cast<std::uint8_t>(shift.lsbFirst ? (byte >> 1) | (level << kTopBit) : (byte << 1) | level);
    };
    const bool write = out != nullptr;
    const bool read = in != nullptr;
    if (write && shift.outOnFalling) setDataOut(bitOut(0));
    for (std::size_t k = 0; k < bits; ++k) {
        const Picos now = start + bitTime(k);
        auto rising = [&] {
            flash_.risingEdge(dataOutLevel(), now);
            if (write && !shift.outOnFalling) setDataOut(bitOut(k));
            if (read && !shift.inOnFalling) capture(k);
        };
        auto falling = [&] {
            flash_.fallingEdge(now);
            if (read && shift.inOnFalling) capture(k);
            const std::size_t next = idleHigh ? k : k + 1;
            if (write && shift.outOnFalling && next < bits) setDataOut(bitOut(next));
        };
        if (idleHigh) {
            falling();
            rising();
        } else {
            rising();
            falling();
        }
    }
}

// Each bit sets TMS, which drives chip select here, then gives one clock: so these
// commands can end a flash command in the middle of a byte.
void Mpsse::shiftTms(bool read, std::uint8_t data, int bits) {
    const Picos start = clock_.now();
    std::uint8_t* in = read ? rx_.append(1, start + bitTime(bits)) : nullptr;
    setDataOut((data >> kTopBit) & 1);
    const bool idleHigh = (state_.lowValue & kClockPin) != 0;
    for (int k = 0; k < bits; ++k) {
        const bool tms = (data >> k) & 1;
        setLowPins(static_cast<std::uint8_t>(tms ? state_.lowValue | kChipSelectPin : state_.lowValue & ~kChipSelectPin),
                   state_.lowDirection);
        const Picos now = start + bitTime(k);
        if (flashClocked()) {
            if (idleHigh) flash_.fallingEdge(now);
            flash_.risingEdge(dataOutLevel(), now);
            if (!idleHigh) flash_.fallingEdge(now);
        }
        if (in) *in = static_cast<std::uint8_t>((*in >> 1) | ((dataInLevel() ? 1 : 0) << kTopBit));
    }
    clock_.advance(bitTime(bits));
}

void Mpsse::clockOnly(std::size_t bits) {
    const Picos start = clock_.now();
    const Picos duration = bitTime(bits);
    if (!state_.loopback && flashClocked()) {
        const Shift none{};
        if (bits % kBitsPerByte == 0 && flash_.byteAligned() && !(state_.lowValue & kClockPin)) {
            flash_.exchange(nullptr, fillFor(dataOutLevel()), nullptr, bits / kBitsPerByte, start,
                            bitTime(kBitsPerByte));
        } else {
            shiftBits(none, nullptr, bits, nullptr);
        }
    }
    clock_.advance(duration);
}

bool Mpsse::controlHeld() const {
    return (state_.lowDirection & kControlPin) != 0 && (state_.lowValue & kControlPin) != 0;
}

void Mpsse::setLowPins(std::uint8_t value, std::uint8_t direction) {
    const bool wasHeld = controlHeld();
    const bool wasSelected = chipSelectLow();
    const bool clockWasDriven = (state_.lowDirection & kClockPin) != 0;
    const bool clockWasHigh = (state_.lowValue & kClockPin) != 0;
    state_.lowValue = value;
    state_.lowDirection = direction;
    if (wasHeld && !controlHeld()) controlFell_ = true;
    const bool selected = chipSelectLow();
    const Picos now = clock_.now();
    if (selected && !wasSelected) {
        flash_.select(now);
    } else if (!selected && wasSelected) {
        flash_.deselect(now);
    } else if (selected && !state_.loopback && clockWasDriven && (direction & kClockPin)) {
        // Moving the clock pin by hand while the flash is selected clocks it.
        const bool clockHigh = (value & kClockPin) != 0;
        if (clockHigh && !clockWasHigh) flash_.risingEdge(dataOutLevel(), now);
        if (!clockHigh && clockWasHigh) flash_.fallingEdge(now);
    }
}

std::uint8_t Mpsse::readLowPins() const {
    const std::uint8_t inputs = static_cast<std::uint8_t>(~state_.lowDirection);
    std::uint8_t pins = static_cast<std::uint8_t>((state_.lowValue & state_.lowDirection) | (inputs & ~kDataInPin));
    if ((inputs & kDataInPin) && flash_.dataOut()) pins |= kDataInPin;
    return pins;
}

std::uint8_t Mpsse::readHighPins() const {
    // Nothing is wired to ACBUS: inputs read high.
    return static_cast<std::uint8_t>((state_.highValue & state_.highDirection) | ~state_.highDirection);
}

bool Mpsse::chipSelectLow() const {
    // An input is pulled high, which deselects the flash.
    return (state_.lowDirection & kChipSelectPin) && !(state_.lowValue & kChipSelectPin);
}

bool Mpsse::flashClocked() const { return !state_.loopback && (state_.lowDirection & kClockPin) && chipSelectLow(); }

bool Mpsse::dataOutLevel() const { return !(state_.lowDirection & kDataOutPin) || (state_.lowValue & kDataOutPin); }

bool Mpsse::dataInLevel() const {
    if (state_.lowDirection & kDataInPin) return (state_.lowValue & kDataInPin) != 0;
    return flash_.dataOut();
}

void Mpsse::setDataOut(bool level) {
    state_.lowValue = static_cast<std::uint8_t>(level ? state_.lowValue | kDataOutPin : state_.lowValue & ~kDataOutPin);
}

Picos Mpsse::bitTime(std::uint64_t bits) const {
    const std::uint64_t megahertz = state_.divideBy5 ? kDividedMegahertz : kMasterMegahertz;
    return bits * (1 + std::uint64_t{state_.divisor}) * kEdgesPerPeriod * kPicosPerMicrosecond / megahertz;
}

}  // namespace vornasim
