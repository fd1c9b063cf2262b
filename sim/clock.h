// Virtual time: advanced by the emulated work, never by waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace vornasim {

// Picoseconds keep SPI bit times (166.67 ns at 6 MHz) close to exact in integers.
using Picos = std::uint64_t;

constexpr Picos kPicosPerMicrosecond = 1'000'000;
constexpr Picos kPicosPerMillisecond = 1'000 * kPicosPerMicrosecond;
constexpr Picos kPicosPerSecond = 1'000 * kPicosPerMillisecond;

constexpr Picos microseconds(std::uint64_t us) { return us * kPicosPerMicrosecond; }
constexpr Picos milliseconds(std::uint64_t ms) { return ms * kPicosPerMillisecond; }

// One High-Speed USB microframe: each driver read or write costs at least one.
constexpr Picos kUsbTransaction = microseconds(125);
// A queue query is a short control request.
constexpr Picos kQueueQuery = microseconds(10);

class VirtualClock {
public:
    Picos now() const { return now_; }
    void advance(Picos by) { now_ += by; }
    void advanceTo(Picos when) {
        if (when > now_) now_ = when;
    }
    double seconds() const { return static_cast<double>(now_) / kPicosPerSecond; }

private:
    Picos now_ = 0;
};

// Holds real time back so that it never runs ahead of virtual time / factor.
class Pacer {
public:
    using RealTime = std::chrono::steady_clock::time_point;
    // factor <= 0 switches pacing off.
    void start(double factor, Picos virtualNow);
    // The real moment virtual time `virtualNow` may be reached: the epoch (long
    // past) when pacing is off. The caller sleeps until then without the world's
    // lock, so one channel's pacing never holds another's work back.
    RealTime due(Picos virtualNow) const;

private:
    double factor_ = 0;
    Picos virtualStart_ = 0;
    RealTime realStart_;
};

// Sleeps until `due`; at once for the epoch.
void sleepUntil(Pacer::RealTime due);

}  // namespace vornasim
