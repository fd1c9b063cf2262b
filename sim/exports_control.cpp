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
    return vornasim::sim().virtualSeconds();
}

namespace {

// The caller must already hold the simulator's mutex, and keep it while using the returned flash.
vornasim::Flash* flashInRange(unsigned index, unsigned address, unsigned n) {
    vornasim::Sim& sim = vornasim::sim();
    if (index >= sim.channelCount()) return nullptr;
    const std::uint32_t size = sim.channel(index).flash.size();
    // Subtracting avoids the wrap that address + n could suffer. With a size of 4096, address 4095
    // allows one byte, and address 4096 is accepted only with n = 0.
    if (address > size || n > size - address) return nullptr;
    return &sim.channel(index).flash;
}

}  // namespace

int vornaSimFlashPeek(unsigned index, unsigned address, unsigned char* out, unsigned n) {
    std::lock_guard<std::mutex> lock(vornasim::simMutex());
    const vornasim::Flash* flash = flashInRange(index, address, n);
    // A null buffer is an error only when there are bytes to move.
    if (flash == nullptr || (out == nullptr && n > 0)) return -1;
    flash->store(address, out, n);
    return 0;
}

int vornaSimFlashPoke(unsigned index, unsigned address, const unsigned char* data, unsigned n) {
    std::lock_guard<std::mutex> lock(vornasim::simMutex());
    vornasim::Flash* flash = flashInRange(index, address, n);
    if (flash == nullptr || (data == nullptr && n > 0)) return -1;
    // The opposite direction to the peek: load() takes bytes into the flash, store() hands them
    // out.
    flash->load(address, data, n);
    return 0;
}
