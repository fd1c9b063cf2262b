#include "sim/port.h"

#include <algorithm>

namespace vornasim {
namespace {

constexpr std::uint8_t kKnownBitModes[] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

}  // namespace

Port::Port(Flash& flash, VirtualClock& clock) : clock_(clock), mpsse_(flash, rx_, clock) {}

void Port::open(double speedFactor) {
    open_ = true;
    readTimeoutMs_ = 0;
    rx_.setLatency(kDefaultLatency);
    openedAt_ = clock_.now();
    counters_ = {};
    pacer_.start(speedFactor, openedAt_);
}

FT_STATUS Port::setBitMode(std::uint8_t mode) {
    bool known = false;
    for (std::uint8_t m : kKnownBitModes) known = known || m == mode;
    if (!known) return FT_INVALID_PARAMETER;
    // Any mode change restarts the engine; only MPSSE mode runs it.
    mpsse_.reset();
    mpsseMode_ = mode == FT_BITMODE_MPSSE;
    return FT_OK;
}

std::size_t Port::write(const std::uint8_t* data, std::size_t n) {
    clock_.advance(kUsbTransaction);
    ++counters_.usbTransactions;
    counters_.bytesToDevice += n;
    if (mpsseMode_) mpsse_.feed(data, n);
    return n;
}

std::size_t Port::read(std::uint8_t* out, std::size_t n) {
    clock_.advance(kUsbTransaction);
    ++counters_.usbTransactions;
    const std::size_t available = std::min(n, rx_.produced());
    if (available > 0) clock_.advanceTo(rx_.readyTimeOf(available));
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
    if (mask & FT_PURGE_RX) rx_.clear();
    if (mask & FT_PURGE_TX) mpsse_.dropPendingInput();
}

void Port::resetDevice() { purge(FT_PURGE_RX | FT_PURGE_TX); }

void Port::setLatency(std::uint8_t ms) { rx_.setLatency(milliseconds(ms)); }

}  // namespace vornasim
