// One channel of the chip: the USB side (transactions, the receive queue, the driver
// settings) in front of the MPSSE engine. The engine and its pins outlive a handle:
// closing one leaves the pins as they were.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "d2xx/ftd2xx_api.h"
#include "sim/chip_file.h"
#include "sim/clock.h"
#include "sim/flash.h"
#include "sim/mpsse.h"
#include "sim/rx_queue.h"

namespace vornasim {

constexpr std::size_t kUsbPacketSize = 512;
constexpr std::size_t kModemStatusBytes = 2;
// What an FT2232H reports in the two status bytes while all is well: the line idle,
// the transmitter empty.
constexpr std::uint8_t kModemStatus[kModemStatusBytes] = {0x32, 0x60};

struct PortCounters {
    std::uint64_t usbTransactions = 0;
    std::uint64_t bytesToDevice = 0;
    std::uint64_t bytesFromDevice = 0;
};

class Port {
public:
    Port(Flash& flash, VirtualClock& clock);

    // A new handle: driver settings and counters start afresh, and pacing counts
    // from now. The pins and the engine stay as the last handle left them.
    void open(double speedFactor);
    bool isOpen() const { return open_; }
    void close() { open_ = false; }
    // The pins become inputs (bit-mode reset, power gone): the flash's chip select
    // is pulled high.
    void floatPins() {
        mpsse_.release();
        static_cast<void>(mpsse_.takeControlFall());  // without power the FPGA configures nothing
        touched_ = true;
    }
    // What the chip keeps changed outside a transaction.
    void touch() { touched_ = true; }
    // Whether the control line let the FPGA at the flash since this was last asked.
    bool takeControlFall() { return mpsse_.takeControlFall(); }
    // Whether a transaction, a mode change or a purge may have changed what the chip
    // keeps since the last time this was asked (queue queries change nothing).
    bool takeTouched() { return std::exchange(touched_, false); }
    // The engine, its mode and the unread bytes, as the chip keeps them.
    void keepInto(ChipState& state) const;
    void takeOver(const ChipState& state);
    // When real time may reach this channel's virtual time now (pacing).
    Pacer::RealTime pacedUntil() const { return pacer_.due(clock_.now()); }

    FT_STATUS setBitMode(std::uint8_t mode);
    // One transaction each. Writes go nowhere unless the channel is in MPSSE mode.
    std::size_t write(const std::uint8_t* data, std::size_t n);
    // Returns once n bytes are readable, moving virtual time on to when they are;
    // when fewer will ever come, returns those after the read time-out.
    std::size_t read(std::uint8_t* out, std::size_t n);
    // Bytes readable now, after the time a queue query takes.
    std::size_t queueStatus();
    // A bulk IN transfer as the chip answers it: packets of 512 bytes, each the two
    // modem-status bytes, then up to 510 data bytes. With nothing to send, a packet
    // of the status bytes alone when the latency timer runs out; before that, a
    // time-out shorter than the latency timer ends the transfer empty.
    // `heldBack`: the latency timer ran out in real time while the host sent nothing
    // (an asynchronous transfer kept in flight); the emulated host is slower than a
    // real one, so that wait costs no virtual time.
    std::size_t readPackets(std::uint8_t* out, std::size_t length, std::uint32_t timeoutMs, bool& timedOut,
                            bool heldBack = false);
    std::uint8_t latencyMs() const { return latencyMs_; }
    // Bytes the chip has produced for the host, readable yet or not.
    std::size_t produced() const { return rx_.produced(); }
    std::uint8_t pins() const { return mpsse_.pins(); }
    void purge(std::uint32_t mask);
    void resetDevice();
    void setLatency(std::uint8_t milliseconds);
    void setReadTimeout(std::uint32_t milliseconds) { readTimeoutMs_ = milliseconds; }

    Picos openedAt() const { return openedAt_; }
    const PortCounters& counters() const { return counters_; }

private:
    VirtualClock& clock_;
    RxQueue rx_;
    Mpsse mpsse_;
    bool mpsseMode_ = false;
    bool open_ = false;
    std::uint32_t readTimeoutMs_ = 0;
    std::uint8_t latencyMs_ = kDefaultLatencyMs;
    Picos openedAt_ = 0;
    PortCounters counters_;
    Pacer pacer_;
    bool touched_ = true;
};

}  // namespace vornasim
