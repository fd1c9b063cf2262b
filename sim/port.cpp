/*
 * Models one channel as the host sees it, with each transfer costing virtual time. Bytes written
 * go to the engine, whose answers land in rx_, and the two read paths take them out once the clock
 * has reached their ready time. Whatever may alter the state the chip keeps sets touched_, which
 * tells the owner to save it through keepInto(); takeOver() is the way back.
 */
#include "sim/port.h"

#include <algorithm>

namespace vornasim {
namespace {

constexpr std::uint8_t kKnownBitModes[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

}  // namespace

Port::Port(Flash& flash, VirtualClock& clock) : clock_(clock), mpsse_(flash, rx_, clock) {}

// Leaves the receive queue alone: bytes the last handle did not read are still there, with the
// ready times they had.
void Port::open(double speedFactor) {
    open_ = true;
    readTimeoutMs_ = 0;
    setLatency(kDefaultLatencyMs);
    openedAt_ = clock_.now();
    counters_ = {};
    pacer_.start(speedFactor, openedAt_);
}

void Port::keepInto(ChipState& state) const {
    state.engine = mpsse_.state();
    state.mpsseMode = mpsseMode_;
    rx_.front(kChipBufferSize, state.unread);
}

void Port::takeOver(const ChipState& state) {
    touched_ = true;
    mpsse_.setState(state.engine);
    mpsseMode_ = state.mpsseMode;
    rx_.refill(state.unread, clock_.now());
}

FT_STATUS Port::setBitMode(std::uint8_t mode) {
    bool known = false;
    // The table holds zero and single bits, so a mix such as 0x03 is refused before anything
    // changes.
    for (std::uint8_t m : kKnownBitModes) known = known || m == mode;
    if (!known) return FT_INVALID_PARAMETER;
    // Any mode change restarts the engine; only MPSSE mode runs it.
    touched_ = true;
    mpsse_.reset();
    mpsseMode_ = mode == FT_BITMODE_MPSSE;
    return FT_OK;
}

std::size_t Port::write(const std::uint8_t* data, std::size_t n) {
    touched_ = true;
    clock_.advance(kUsbTransaction);
    ++counters_.usbTransactions;
    counters_.bytesToDevice += n;
    if (mpsseMode_) mpsse_.feed(data, n);
    return n;
}

std::size_t Port::read(std::uint8_t* out, std::size_t n) {
    touched_ = true;
    clock_.advance(kUsbTransaction);
    ++counters_.usbTransactions;
    const std::size_t available = std::min(n, rx_.produced());
    if (available > 0) clock_.advanceTo(rx_.readyTimeOf(available));
    // With n = 10 and 6 bytes produced, the clock goes to when the sixth is readable, then on by
    // the full read time-out, and 6 are returned.
    if (available < n) clock_.advance(milliseconds(readTimeoutMs_));
    const std::size_t taken = rx_.take(out, available);
    counters_.bytesFromDevice += taken;
    return taken;
}

std::size_t Port::queueStatus() {
    clock_.advance(kQueueQuery);
    return rx_.readableAt(clock_.now());
}

void Port::purge(std::uint32_t mask) {
    touched_ = true;
    if (mask & FT_PURGE_RX) rx_.clear();
    if (mask & FT_PURGE_TX) mpsse_.dropPendingInput();
}

// Leaves the bit mode, the latency timer and the read time-out as they were set.
void Port::resetDevice() { purge(FT_PURGE_RX | FT_PURGE_TX); }

void Port::setLatency(std::uint8_t ms) {
    latencyMs_ = ms;
    rx_.setLatency(milliseconds(ms));
}

std::size_t Port::readPackets(std::uint8_t* out, std::size_t length, std::uint32_t timeoutMs, bool& timedOut,
                              bool heldBack) {
    touched_ = true;
    timedOut = false;
    clock_.advance(kUsbTransaction);
    ++counters_.usbTransactions;
    if (length < kModemStatusBytes) return 0;
    std::size_t readable = rx_.readableAt(clock_.now());
    if (readable == 0 && heldBack && timeoutMs > 0 && timeoutMs < latencyMs_) {
        timedOut = true;  // the transfer's own time-out came first
        return 0;
    }
    if (readable == 0 && !heldBack) {
        // The chip sends when data is ready (a send-immediate, a full buffer) or when
        // the latency timer runs out, whichever comes first.
        Picos answer = clock_.now() + milliseconds(latencyMs_);
        if (rx_.produced() > 0) answer = std::min(answer, rx_.readyTimeOf(1));
        const Picos giveUp = clock_.now() + milliseconds(timeoutMs);
        // A time-out of 0 sets no limit, and a tie goes to the answer.
        if (timeoutMs > 0 && giveUp < answer) {
            clock_.advanceTo(giveUp);
            timedOut = true;
            return 0;
        }
        clock_.advanceTo(answer);
        readable = rx_.readableAt(clock_.now());
    }
    const std::size_t packetData = kUsbPacketSize - kModemStatusBytes;
    const std::size_t packets = (length + kUsbPacketSize - 1) / kUsbPacketSize;
    // A length of 513 counts as two packets, so 4 bytes are set aside for status and at most 509
    // data bytes fit.
    const std::size_t room = length - std::min(length, packets * kModemStatusBytes);
    std::size_t data = std::min({readable, room, packets * packetData});
    std::size_t written = 0;
    // Runs at least once, so an empty answer still carries its status bytes. 600 data bytes with
    // room for 1024 go out as 2 + 510 and 2 + 90, 604 in all.
    do {
        std::copy(std::begin(kModemStatus), std::end(kModemStatus), out + written);
        written += kModemStatusBytes;
        const std::size_t chunk = std::min(data, packetData);
        written += rx_.take(out + written, chunk);
        counters_.bytesFromDevice += chunk;
        data -= chunk;
    } while (data > 0);
    return written;
}

}  // namespace vornasim
