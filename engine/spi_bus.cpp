#include "engine/spi_bus.h"

#include <algorithm>

#include <wx/utils.h>

namespace {

// MPSSE commands.
constexpr std::uint8_t kClockBytesOutFallingEdge = 0x11;
constexpr std::uint8_t kClockBytesInRisingEdge = 0x20;
constexpr std::uint8_t kClockBitsOut = 0x13;  // one bit out on the falling edge: length byte 0
constexpr std::uint8_t kOneBit = 0x00;
constexpr std::uint8_t kSetLowGpio = 0x80;
constexpr std::uint8_t kSetHighGpio = 0x82;
constexpr std::uint8_t kSetClockDivisor = 0x86;
constexpr std::uint8_t kSendImmediate = 0x87;
constexpr std::uint8_t kDivideBy5Off = 0x8A;
constexpr std::uint8_t kDivideBy5On = 0x8B;
constexpr std::uint8_t kClockBytesNoData = 0x8F;
constexpr std::uint64_t kBaseClockHz = 60000000;
constexpr std::uint64_t kDivideBy5 = 5;
constexpr std::uint64_t kMillisecondsPerSecond = 1000;
constexpr std::uint32_t kMaxTransfer = 65536;  // what one data command's length field reaches
constexpr int kBitsPerByte = 8;

// Divisor 0 with the power-on divide-by-5: 12 MHz / 2 = 6 MHz SPI clock.
constexpr std::uint16_t kSpiClockDivisor = 0;
// Divide-by-5 off and divisor 0: 60 MHz / 2 = 30 MHz. The flash reads with 0x03 up to 54 MHz.
constexpr bool kFastDivideBy5 = false;
constexpr std::uint16_t kFastDivisor = 0;

// The module's wiring on ADBUS: clock (0), data out (1), data in (2), chip select (3),
// the control line (7).
constexpr std::uint8_t kChipSelectPin = 3;
constexpr std::uint8_t kControlPin = 7;
constexpr std::uint8_t kChipSelectMask = 1u << kChipSelectPin;
constexpr std::uint8_t kOutput = 1;
constexpr std::uint8_t kHighestPin = 7;
// At rest: clock low, data out high, chip select low, control line high.
constexpr std::uint8_t kInitialLowValues = 0xF2;
// Outputs: clock, data out, chip select, control line.
constexpr std::uint8_t kInitialLowDirections = 0x8B;

bool lengthEncodable(std::uint32_t length) {
    return length >= 1 && length <= kMaxTransfer;
}

std::uint8_t lengthLow(std::uint32_t length) {
    return static_cast<std::uint8_t>((length - 1) & 0xFF);
}

std::uint8_t lengthHigh(std::uint32_t length) {
    return static_cast<std::uint8_t>(((length - 1) >> 8) & 0xFF);
}

void setBit(std::uint8_t& byte, std::uint8_t mask, bool on) {
    byte = on ? (byte | mask) : (byte & ~mask);
}

}  // namespace

// Clock and pins.

FT_STATUS SpiBus::InitSPI() {
    const std::uint8_t clock[] = {kSetClockDivisor, kSpiClockDivisor & 0xFF, (kSpiClockDivisor >> 8) & 0xFF};
    std::uint32_t written = 0;
    const FT_STATUS status = rawWrite(clock, sizeof clock, written);
    if (status != FT_OK) return status;
    clockDivideBy5 = true;  // as InitMPSSE's bit-mode reset left it
    clockDivisor = kSpiClockDivisor;
    return setLowByte(kInitialLowValues, kInitialLowDirections);
}

FT_STATUS SpiBus::setClock(bool divideBy5, std::uint16_t divisor) {
    const std::uint8_t bytes[] = {divideBy5 ? kDivideBy5On : kDivideBy5Off, kSetClockDivisor,
                                  static_cast<std::uint8_t>(divisor & 0xFF), static_cast<std::uint8_t>(divisor >> 8)};
    std::uint32_t written = 0;
    const FT_STATUS status = rawWrite(bytes, sizeof bytes, written);
    if (status == FT_OK) {
        clockDivideBy5 = divideBy5;
        clockDivisor = divisor;
    }
    return status;
}

FT_STATUS SpiBus::useFastClock() {
    return setClock(kFastDivideBy5, kFastDivisor);
}

FT_STATUS SpiBus::chipSelectLow() {
    return setLowPin(kChipSelectPin, 0, kOutput);
}

FT_STATUS SpiBus::chipSelectHigh() {
    return setLowPin(kChipSelectPin, 1, kOutput);
}

FT_STATUS SpiBus::controlPinHigh() {
    return setLowPin(kControlPin, 1, kOutput);
}

FT_STATUS SpiBus::controlPinLow() {
    return setLowPin(kControlPin, 0, kOutput);
}

void SpiBus::pulseChipSelect() {
    chipSelectLow();
    flushWrites();  // the pause must come after chip select really went low
    wxMilliSleep(static_cast<unsigned long>(pulseLength.count()));
    chipSelectHigh();
}

FT_STATUS SpiBus::setGpioPin(std::uint8_t command, std::uint8_t& values, std::uint8_t& directions, std::uint8_t pin,
                             std::uint8_t level, std::uint8_t direction) {
    if (pin > kHighestPin || level > 1 || direction > 1) return FT_INVALID_PARAMETER;
    // A resynchronisation raises chip select in the cache: it must happen before the
    // cache gives the bytes, or they would lower it again.
    if (channel.writable() && channel.isOpen()) catchUp();
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << pin);
    // The cache keeps the new levels even if the write fails, so the next write
    // sends them again.
    setBit(values, mask, level != 0);
    setBit(directions, mask, direction != 0);
    const std::uint8_t bytes[] = {command, values, directions};
    std::uint32_t written = 0;
    return rawWrite(bytes, sizeof bytes, written);
}

FT_STATUS SpiBus::setGpioByte(std::uint8_t command, std::uint8_t& values, std::uint8_t& directions, std::uint8_t value,
                              std::uint8_t direction) {
    const std::uint8_t bytes[] = {command, value, direction};
    std::uint32_t written = 0;
    const FT_STATUS status = rawWrite(bytes, sizeof bytes, written);
    if (status != FT_OK) return status;
    if (written != sizeof bytes) return FT_IO_ERROR;
    values = value;
    directions = direction;
    return FT_OK;
}

FT_STATUS SpiBus::setLowPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction) {
    return setGpioPin(kSetLowGpio, lowValues, lowDirections, pin, level, direction);
}

FT_STATUS SpiBus::setHighPin(std::uint8_t pin, std::uint8_t level, std::uint8_t direction) {
    return setGpioPin(kSetHighGpio, highValues, highDirections, pin, level, direction);
}

FT_STATUS SpiBus::setLowByte(std::uint8_t value, std::uint8_t direction) {
    return setGpioByte(kSetLowGpio, lowValues, lowDirections, value, direction);
}

FT_STATUS SpiBus::setHighByte(std::uint8_t value, std::uint8_t direction) {
    return setGpioByte(kSetHighGpio, highValues, highDirections, value, direction);
}

// Frames.

FT_STATUS SpiBus::beginCommand(std::uint8_t code) {
    // Without chip select low the flash would ignore the command, and a read would
    // see the floating data line: a failure here is the command's.
    const FT_STATUS status = chipSelectLow();
    return status == FT_OK ? WriteBytes(&code, 1) : status;
}

FT_STATUS SpiBus::beginAddressedCommand(std::uint8_t code, std::uint32_t address, int addressBytes) {
    FT_STATUS status = beginCommand(code);
    // Most significant byte first; with three, bits 31-24 are not sent.
    for (int i = addressBytes - 1; i >= 0 && status == FT_OK; --i) {
        const auto byte = static_cast<std::uint8_t>(address >> (kBitsPerByte * i));
        status = WriteBytes(&byte, 1);
    }
    return status;
}

FT_STATUS SpiBus::endCommand(FT_STATUS status) {
    const FT_STATUS raised = chipSelectHigh();
    return status != FT_OK ? status : raised;
}

FT_STATUS SpiBus::endFrame() {
    if (!channel.writable() || !channel.isOpen()) return FT_OK;
    FT_STATUS status = flushWrites();
    if (status == FT_OK) status = catchUp();
    if (status != FT_OK || (lowValues & kChipSelectMask) != 0) return status;
    status = abandonFrame();
    if (status == FT_OK) {
        commandAbandoned = true;
    } else {
        channel.markOutOfStep();
    }
    return status;
}

bool SpiBus::takeAbandonedCommand() {
    const bool abandoned = commandAbandoned;
    commandAbandoned = false;
    return abandoned;
}

// Data.

FT_STATUS SpiBus::WriteBytes(const std::uint8_t* bytes, std::uint32_t length) {
    if (!lengthEncodable(length)) return FT_INVALID_PARAMETER;
    const std::uint8_t header[] = {kClockBytesOutFallingEdge, lengthLow(length), lengthHigh(length)};
    std::uint32_t written = 0;
    FT_STATUS status = rawWrite(header, sizeof header, written);
    if (status != FT_OK) {
        channel.logMessage("WriteBytes 1 failed with : " + wxString::Format(" %x", status));
        // Without its header the data would be taken for MPSSE commands.
        return status;
    }
    if (written < sizeof header) return FT_OTHER_ERROR;
    status = rawWrite(bytes, length, written);
    if (status != FT_OK) {
        channel.logMessage("WriteBytes 2 failed with : " + wxString::Format(" %x", status));
        return status;
    }
    if (written < length) return FT_OTHER_ERROR;
    return FT_OK;
}

FT_STATUS SpiBus::ReadBytes(std::uint8_t* buffer, std::uint32_t length) {
    if (!lengthEncodable(length)) return FT_INVALID_PARAMETER;
    const std::uint8_t command[] = {kClockBytesInRisingEdge, lengthLow(length), lengthHigh(length), kSendImmediate};
    std::uint32_t written = 0;
    const FT_STATUS commandStatus = rawWrite(command, sizeof command, written);
    if (commandStatus != FT_OK) {
        channel.logMessage("WriteBytes 1 failed with : " + wxString::Format(" %x", commandStatus));
        // No answer can come for a command that did not go out whole.
        return commandStatus;
    }
    if (written < sizeof command) return FT_OTHER_ERROR;
    return collectAnswer(buffer, length);
}

FT_STATUS SpiBus::shortCommand(std::uint8_t code, std::uint32_t length) {
    if (!lengthEncodable(length)) return FT_INVALID_PARAMETER;
    const std::uint8_t command[] = {code, lengthLow(length), lengthHigh(length)};
    std::uint32_t written = 0;
    return rawWrite(command, sizeof command, written);
}

FT_STATUS SpiBus::queueRead(std::uint32_t length) {
    return shortCommand(kClockBytesInRisingEdge, length);
}

FT_STATUS SpiBus::queueIdleClocks(std::uint32_t bytes) {
    return shortCommand(kClockBytesNoData, bytes);
}

FT_STATUS SpiBus::collectReads(std::uint8_t* buffer, std::uint32_t length) {
    std::uint32_t written = 0;
    const FT_STATUS status = rawWrite(&kSendImmediate, 1, written);
    return status == FT_OK ? collectAnswer(buffer, length) : status;
}

FT_STATUS SpiBus::queuePause(std::chrono::milliseconds pause) {
    // 60 MHz / ((1 + divisor) * 2), a fifth of it with divide-by-5.
    const std::uint64_t hertz = kBaseClockHz / (clockDivideBy5 ? kDivideBy5 : 1) / ((1u + clockDivisor) * 2u);
    std::uint64_t bytes = hertz * static_cast<std::uint64_t>(pause.count()) / kMillisecondsPerSecond / kBitsPerByte;
    for (FT_STATUS status = FT_OK; bytes > 0; bytes -= std::min<std::uint64_t>(bytes, kMaxTransfer)) {
        status = queueIdleClocks(static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, kMaxTransfer)));
        if (status != FT_OK) return status;
    }
    return FT_OK;
}

FT_STATUS SpiBus::collectLateReads(std::uint8_t* buffer, std::uint32_t length, std::chrono::milliseconds timeout) {
    std::uint32_t written = 0;
    FT_STATUS status = rawWrite(&kSendImmediate, 1, written);
    if (status == FT_OK) status = flushWrites();
    if (status != FT_OK) return status;
    std::uint32_t received = 0;
    status = channel.readLate(buffer, length, static_cast<std::uint32_t>(timeout.count()), received);
    if (status != FT_OK) return status;
    return received < length ? FT_OTHER_ERROR : FT_OK;
}

FT_STATUS SpiBus::collectAnswer(std::uint8_t* buffer, std::uint32_t length) {
    // The commands that produce the answer go out first.
    FT_STATUS status = flushWrites();
    if (status != FT_OK) return status;
    std::uint32_t received = 0;
    status = channel.readExact(buffer, length, received);
    if (status != FT_OK) return status;
    return received < length ? FT_OTHER_ERROR : FT_OK;
}

FT_STATUS SpiBus::drainReadQueue() {
    const FT_STATUS flushed = flushWrites();
    return flushed == FT_OK ? channel.drainReadQueue() : flushed;
}

// Writes, held or not, and getting back in step.

void SpiBus::setGathering(bool on) {
    if (!on) flushWrites();
    gathering = on;
}

FT_STATUS SpiBus::flushWrites() {
    if (gathered.empty()) return FT_OK;
    std::uint32_t written = 0;
    const std::uint32_t length = static_cast<std::uint32_t>(gathered.size());
    const FT_STATUS status = channel.rawWrite(gathered.data(), length, written);
    gathered.clear();
    if (status != FT_OK) return status;
    return written == length ? FT_OK : FT_IO_ERROR;
}

FT_STATUS SpiBus::rawWrite(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& written) {
    written = 0;
    if (!channel.writable()) return channel.rawWrite(bytes, length, written);  // says what is missing
    if (const FT_STATUS status = catchUp(); status != FT_OK) return status;
    if (!gathering) return channel.rawWrite(bytes, length, written);
    if (gathered.size() + length > kUsbOutTransferSize) {
        const FT_STATUS status = flushWrites();
        if (status != FT_OK) return status;
    }
    gathered.insert(gathered.end(), bytes, bytes + length);
    written = length;
    return FT_OK;
}

void SpiBus::reset() {
    gathering = false;
    gathered.clear();
    commandAbandoned = false;
}

FT_STATUS SpiBus::catchUp() {
    return channel.isOutOfStep() ? resynchronise() : FT_OK;
}

FT_STATUS SpiBus::resynchronise() {
    // The purge drops a half-received MPSSE command. Chip select must then rise off a
    // byte boundary, so that the flash drops its command too, before the bit-mode
    // reset lets the pins float and chip select is pulled high.
    FT_STATUS status = channel.purgeBoth();
    if (status == FT_OK) status = abandonFrame();
    if (status == FT_OK) status = channel.restartMpsse();
    if (status == FT_OK) status = restoreClockAndPins();
    if (status == FT_OK) {
        channel.markInStep();
        commandAbandoned = true;
    }
    return status;
}

FT_STATUS SpiBus::abandonFrame() {
    // With chip select low, one more clock leaves the flash in the middle of a byte;
    // raising chip select then makes it drop the command. With chip select high the
    // clock reaches nothing.
    const std::uint8_t bytes[] = {kClockBitsOut, kOneBit, 0x00, kSetLowGpio,
                                  static_cast<std::uint8_t>(lowValues | kChipSelectMask), lowDirections};
    const FT_STATUS status = channel.writeNow(bytes, sizeof bytes);
    if (status == FT_OK) lowValues |= kChipSelectMask;
    return status;
}

FT_STATUS SpiBus::restoreClockAndPins() {
    // After the bit-mode reset divide-by-5 is on again and the pins are inputs.
    lowValues |= kChipSelectMask;
    std::vector<std::uint8_t> bytes;
    if (!clockDivideBy5) bytes.push_back(kDivideBy5Off);
    bytes.insert(bytes.end(), {kSetClockDivisor, static_cast<std::uint8_t>(clockDivisor & 0xFF),
                               static_cast<std::uint8_t>(clockDivisor >> 8), kSetLowGpio, lowValues, lowDirections});
    return channel.writeNow(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}
