// The vornaSim control functions for tests; product code never calls them.
#include <mutex>

#include "sim/exports.h"
#include "sim/sim.h"

void vornaSimReset(void) {
    std::lock_guard<std::mutex> lock(vornasim::simMutex());
    vornasim::resetSim();
}

double vornaSimVirtualSeconds(void) {
    std::lock_guard<std::mutex> lock(vornasim::simMutex());
    return vornasim::sim().clock.seconds();
}
