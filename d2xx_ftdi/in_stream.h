// The chip's bulk IN endpoint read as FTDI's driver reads it: one transfer always
// in flight, so the bytes the chip sends reach the host as soon as they are ready
// and a look at the queue never waits for the latency timer.
#pragma once

#include <libusb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct ftdi_context;

class InStream {
public:
    InStream() = default;
    InStream(const InStream&) = delete;
    InStream& operator=(const InStream&) = delete;
    ~InStream();

    // Puts a transfer of transferSize bytes in flight on the open channel, whose
    // device belongs to `context`: its events are handled there.
    bool start(libusb_context* context, ftdi_context* ftdi, std::size_t transferSize);
    // Takes the transfer out of flight; what it had carried stays in bytes().
    void stop();
    // Lets completed transfers in, waiting up to `wait` for one.
    bool poll(std::chrono::microseconds wait);

    std::deque<std::uint8_t>& bytes() { return received; }
    // The endpoint failed (a pulled cable, a stall): no more bytes will come.
    bool failed() const { return broken; }

private:
    static void LIBUSB_CALL completed(libusb_transfer* transfer);
    void take(const libusb_transfer& transfer);
    bool submit();

    libusb_context* events = nullptr;
    libusb_transfer* transfer = nullptr;
    std::vector<unsigned char> buffer;
    std::size_t packetSize = 0;
    std::deque<std::uint8_t> received;
    bool inFlight = false;
    bool stopping = false;
    bool broken = false;
    int arrived = 0;  // set by a completion: ends the wait for one
};
