// The programmer's face: listing modules, opening one the window's way, and the
// Program run around its sequence.
#include "engine/vornaconfig.h"

#include "engine/module_link.h"

namespace {

ProgrammerHooks silentHooks;  // stateless: shared by every programmer without hooks

}  // namespace

vornaConfig::vornaConfig(ProgrammerHooks& frontEnd) : hooks(frontEnd) {
    moduleLink.setLog([this](const wxString& text) { logMessage(text); });
    moduleLink.setStopCheck([this] { return stopAsked(); });
}

vornaConfig::vornaConfig() : vornaConfig(silentHooks) {}

vornaConfig::~vornaConfig() { moduleLink.close(); }

void vornaConfig::logMessage(const wxString& text) { hooks.logMessage(text); }

bool vornaConfig::stopAsked() {
    hooks.yieldToUi();
    return stopRequested.load();
}

std::uint32_t vornaConfig::scanDevices() {
    return listed.scan(
        moduleLink.binding(), [this](const wxString& text) { logMessage(text); },
        [this](const wxString& text) { hooks.addDevice(text); });
}

FT_STATUS vornaConfig::openDevice(int position) {
    return openListedModule(moduleLink, listed, position, [this](const wxString& text) { logMessage(text); });
}

std::uint32_t vornaConfig::checkProgrammable(int position) {
    if (currentImage.bufferMissing()) return kStatusNoImageBuffer;
    if (currentImage.length() == 0) {
        logMessage("No image is loaded: load a binary file first, nothing was programmed...");
        return kStatusNoImage;
    }
    if (listed.count() == 0) {
        logMessage("No module is listed: connect one and scan for devices, nothing was programmed...");
        return FT_DEVICE_NOT_FOUND;
    }
    if (currentImage.address() % kSectorSize != 0) {
        logMessage(wxString::Format("The flash address 0x%x is not at the start of a 64 KiB sector, "
                                    "nothing was programmed...", currentImage.address()));
        return FT_INVALID_PARAMETER;
    }
    // The module's own flash may be smaller: the run checks again once it knows the part.
    if (currentImage.length() > kLargestFlashSize || currentImage.address() > kLargestFlashSize - currentImage.length()) {
        logMessage(wxString::Format("The image (%u bytes) at 0x%x does not fit into %u MiB, the largest flash a "
                                    "module carries, nothing was programmed...",
                                    currentImage.length(), currentImage.address(), mebibytes(kLargestFlashSize)));
        return FT_INVALID_PARAMETER;
    }
    if (!listed.lists(position)) {
        logMessage(wxString::Format("No module is listed at position %d, nothing was programmed...", position));
        return FT_DEVICE_NOT_FOUND;
    }
    return FT_OK;
}

std::uint32_t vornaConfig::programModule(int position) { return runProgram(position, ProgramSequence::Writing::Plain); }

std::uint32_t vornaConfig::programModuleFast(int position) {
    return runProgram(position, ProgramSequence::Writing::Fast);
}

std::uint32_t vornaConfig::verifyOpenModule() {
    ProgramSequence verification = sequence();
    const std::uint32_t verdict = verification.verifyOnly();
    moduleLost = verification.moduleLost();
    return verdict;
}

ProgramSequence vornaConfig::sequence() {
    return ProgramSequence({moduleLink, currentImage, hooks, keeper, readBackDump, stopRequested}, policy,
                           forcedPart);
}

std::uint32_t vornaConfig::runProgram(int position, ProgramSequence::Writing writing) {
    struct DropStopRequest {
        std::atomic<bool>& request;
        ~DropStopRequest() { request.store(false); }
    } scope{stopRequested};
    stoppedAt.reset();
    firstFailed.reset();
    moduleLost = false;
    forecastLine.clear();
    const std::uint32_t refusal = checkProgrammable(position);
    if (refusal != FT_OK) return refusal;
    if (stopRequested.load()) {
        logMessage("Stopped on request before the module was opened: the flash was not touched...");
        return kStatusStopped;
    }
    // The module the run works on names the journal of the bytes it keeps.
    keeper.chooseModule(&listed.at(position), listed.twinOf(position));
    ProgramSequence run = sequence();
    const auto log = [this](const wxString& text) { logMessage(text); };
    const std::uint32_t result = run.run(
        [&](bool strict) {
            return strict ? connectListedModule(moduleLink, listed, position, log)
                          : openListedModule(moduleLink, listed, position, log);
        },
        writing);
    stoppedAt = run.failedStep();
    firstFailed = run.firstFailedStep();
    moduleLost = run.moduleLost();
    forecastLine = run.forecast();
    return result;
}
