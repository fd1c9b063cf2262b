// One channel while it is open: the USB side (transactions, the receive queue, the
// driver settings) in front of the MPSSE engine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "d2xx/ftd2xx_api.h"
#include "sim/clock.h"
#include "sim/flash.h"
#include "sim/mpsse.h"
#include "sim/rx_queue.h"

namespace vornasim {

struct PortCounters {
    std::uint64_t usbTransactions = 0;
    std::uint64_t bytesToDevice = 0;
    std::uint64_t bytesFromDevice = 0;
};

class Port {
public:
    Port(Flash& flash, VirtualClock& clock);

    FT_STATUS setBitMode(std::uint8_t mode);
    // One transaction each. Writes go nowhere unless the channel is in MPSSE mode.
    std::size_t write(const std::uint8_t* data, std::size_t n);
    // Returns once n bytes are readable, moving virtual time on to when they are;
    // when fewer will ever come, returns those after the read time-out.
    std::size_t read(std::uint8_t* out, std::size_t n);
    // Bytes readable now, after the time a queue query takes.
    std::size_t queueStatus();
    void purge(std::uint32_t mask);
    void resetDevice();
    void setLatency(std::uint8_t milliseconds);
    void setReadTimeout(std::uint32_t milliseconds) { readTimeoutMs_ = milliseconds; }
    // The pins float when the channel closes.
    void close();

    Picos openedAt() const { return openedAt_; }
    const PortCounters& counters() const { return counters_; }

private:
    VirtualClock& clock_;
    RxQueue rx_;
    Mpsse mpsse_;
    bool mpsseMode_ = false;
    std::uint32_t readTimeoutMs_ = 0;
    Picos openedAt_;
    PortCounters counters_;
};

}  // namespace vornasim
