// The device-to-host byte queue of one channel, with the virtual time at which each
// byte becomes readable by the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "sim/clock.h"

namespace vornasim {

// The latency timer after power-up, as the driver sets it at each open.
constexpr std::uint8_t kDefaultLatencyMs = 16;
constexpr Picos kDefaultLatency = milliseconds(kDefaultLatencyMs);

class RxQueue {
public:
    void setLatency(Picos latency) { latency_ = latency; }

    // Room for n bytes produced at producedAt; they become readable when the
    // latency timer expires, or earlier after a send-immediate.
    std::uint8_t* append(std::size_t n, Picos producedAt);
    void push(std::uint8_t byte, Picos producedAt) { *append(1, producedAt) = byte; }

    // A send-immediate at `now`: everything produced so far goes out in the next transaction.
    void sendImmediate(Picos now);

    // Every byte produced and not yet taken, readable or not.
    std::size_t produced() const { return bytes_.size() - head_; }
    std::size_t readableAt(Picos now) const;
    // When the first n produced bytes are all readable (the queue is first in, first out).
    Picos readyTimeOf(std::size_t n) const;

    std::size_t take(std::uint8_t* out, std::size_t n);
    void clear();
    // The oldest produced bytes not yet taken, at most n, into `out`.
    void front(std::size_t n, std::vector<std::uint8_t>& out) const;
    // Bytes another process left in the chip: they replace the queue, readable at `now`.
    void refill(const std::vector<std::uint8_t>& bytes, Picos now);

private:
    struct Segment {
        std::uint64_t end;  // absolute count of bytes produced up to this segment's end
        Picos ready;
    };

    void dropTakenSegments();

    std::vector<std::uint8_t> bytes_;
    std::size_t head_ = 0;
    std::uint64_t taken_ = 0;
    std::deque<Segment> segments_;
    Picos latency_ = kDefaultLatency;
};

}  // namespace vornasim
