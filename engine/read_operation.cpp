// Reading a range of a module's flash.
#include <algorithm>

#include "engine/operations.h"

namespace {

constexpr std::uint32_t kReadStep = 1 << 20;  // one read command per MiB, so a stop answers quickly

// The flash before anything is read: an earlier operation waited out, its part known
// (past 16 MiB the part's own commands reach the bytes), told to the front end.
FT_STATUS prepareRead(vornaConfig& programmer, const OperationWatch& watch) {
    if (const FT_STATUS idle = programmer.link().flash().waitForIdle(); idle != FT_OK) return idle;
    if (const FT_STATUS probed = programmer.link().probe("nothing was read", programmer.runPolicy().describedPart); probed != FT_OK) return probed;
    if (watch.identified) watch.identified(programmer.link().identification());
    return FT_OK;
}

FT_STATUS readSteps(vornaConfig& programmer, std::uint32_t address, std::vector<std::uint8_t>& data,
                    const OperationWatch& watch) {
    const auto length = static_cast<std::uint32_t>(data.size());
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t step = std::min(kReadStep, length - done);
        const FT_STATUS status = programmer.link().flash().read(data.data() + done, address + done, step,
                                                         [&programmer](std::uint32_t) { return !programmer.stopAsked(); });
        if (status == kStatusStopped) programmer.logMessage("Stopped on request...");
        // A step counts once it was asked for, whatever came of it.
        done += step;
        if (watch.progress) watch.progress(done);
        if (status != FT_OK) return status;
        if (done < length && programmer.stopAsked()) return kStatusStopped;
    }
    return FT_OK;
}

}  // namespace

ReadOutcome readRange(vornaConfig& programmer, int position, std::uint32_t address, std::uint32_t length,
                      std::vector<std::uint8_t>& data, const OperationWatch& watch) {
    ReadOutcome outcome;
    ModuleUse module(programmer, position);
    if (!module.opened(outcome.notOpened)) return outcome;
    outcome.status = prepareRead(programmer, watch);
    if (outcome.status != FT_OK) return outcome;
    outcome.flashSize = programmer.link().flashSize();
    if (address + std::uint64_t{length} > outcome.flashSize) {
        outcome.pastFlash = true;
        return outcome;
    }
    data.assign(length, 0);
    programmer.logMessage("Reading flash...");
    if (watch.readBegins) watch.readBegins(length);
    outcome.status = readSteps(programmer, address, data, watch);
    return outcome;
}
