/*
 * Converts virtual time into moments on the steady clock and sleeps until them. Both starting
 * points are taken together in start(): with factor 2, work ending 3 virtual seconds later is due
 * after 1.5 real seconds.
 */
#include "sim/clock.h"

#include <thread>

namespace vornasim {

void Pacer::start(double factor, Picos virtualNow) {
    factor_ = factor;
    virtualStart_ = virtualNow;
    realStart_ = std::chrono::steady_clock::now();
}

Pacer::RealTime Pacer::due(Picos virtualNow) const {
    if (factor_ <= 0) return RealTime{};
    const double virtualSeconds = static_cast<double>(virtualNow - virtualStart_) / kPicosPerSecond;
    return realStart_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(virtualSeconds / factor_));
}

void sleepUntil(Pacer::RealTime due) {
    if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
}

}  // namespace vornasim
