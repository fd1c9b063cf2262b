// The command-line commands over the engine's operations.
#include <wx/file.h>
#include <wx/log.h>

#include <cstdio>
#include <vector>

#include "cli/terminal_programmer.h"
#include "engine/flash_identity.h"

namespace {

constexpr std::uint8_t kIdentificationBytes = 20;
constexpr std::uint32_t kReadStep = 1 << 20;  // one read command per MiB, so Ctrl-C answers quickly

}  // namespace

bool TerminalProgrammer::findModules() {
    if (loadD2xxLibrary() != 0) {
        failure("the D2XX library could not be loaded");
        return false;
    }
    if (scanDevices() != FT_OK) {
        failure("the list of devices could not be read");
        return false;
    }
    return true;
}

bool TerminalProgrammer::loadImage(const wxString& path) {
    if (loadImageFile(path.wc_str()) != 0 || imageLength == 0) {
        failure("no image could be loaded from " + path);
        return false;
    }
    return true;
}

bool TerminalProgrammer::openModule(int position) {
    if (openDevice(position) != FT_OK) {
        closeDevice();
        failure(wxString::Format("module %d could not be opened", position));
        return false;
    }
    controlPinHigh();
    return true;
}

void TerminalProgrammer::closeModule() { releaseModule(); }

int TerminalProgrammer::runStatus(std::uint32_t status) {
    switch (status) {
        case FT_OK: return kExitSuccess;
        case kStatusVerifyMismatch:
            failure("the flash differs from the image");
            return kExitVerifyMismatch;
        case kStatusStopped:
            failure("interrupted");
            return kExitInterrupted;
        default:
            failure("the run failed, see the lines above");
            return kExitUnusable;
    }
}

int TerminalProgrammer::list() {
    if (!findModules()) return kExitUnusable;
    if (deviceCount == 0) {
        failure("no module found");
        return kExitUnusable;
    }
    std::printf("position  D2XX index  description\n");
    for (std::uint32_t i = 0; i < deviceCount; ++i) {
        std::printf("%8u  %10u  %s\n", i, deviceEntries[i].d2xxIndex,
                    deviceEntries[i].description.Strip(wxString::trailing).utf8_str().data());
    }
    return kExitSuccess;
}

int TerminalProgrammer::program(const wxString& image, int position, bool fast) {
    if (!findModules() || !loadImage(image)) return kExitUnusable;
    if (interruptRequested) return runStatus(kStatusStopped);
    if (checkProgrammable(position) != FT_OK) {
        failure("nothing was programmed");
        return kExitUnusable;
    }
    return runStatus(fast ? programModuleFast(position) : programModule(position));
}

int TerminalProgrammer::verify(const wxString& image, int position) {
    if (!findModules() || !loadImage(image)) return kExitUnusable;
    if (checkProgrammable(position) != FT_OK) {
        failure("nothing was verified");
        return kExitUnusable;
    }
    if (!openModule(position)) return kExitUnusable;
    return runStatus(verifyAndClose());
}

int TerminalProgrammer::read(const wxString& output, std::uint32_t offset, std::uint32_t length,
                             int position) {
    if (!findModules() || !openModule(position)) return kExitUnusable;
    std::vector<std::uint8_t> data(length);
    logMessage("Reading flash...");
    nextPhase = "read";
    setProgressRange(static_cast<std::int32_t>(length));
    std::uint32_t status = FT_OK;
    for (std::uint32_t done = 0; done < length && status == FT_OK;) {
        const std::uint32_t step = std::min(kReadStep, length - done);
        // readFlash measures its progress against a loaded image; this read has its own.
        quietProgress = true;
        status = readFlash(data.data() + done, offset + done, step);
        quietProgress = false;
        done += step;
        setProgress(static_cast<std::int32_t>(done));
        if (status == FT_OK && interruptRequested && done < length) status = kStatusStopped;
    }
    closeModule();
    if (status != FT_OK) return runStatus(status);

    wxLogNull quiet;
    wxFile file;
    if (!file.Create(output, true) || file.Write(data.data(), length) != length) {
        failure("could not write " + output);
        return kExitUnusable;
    }
    logMessage(wxString::Format("Read %u bytes from address 0x%x into %s...", length, offset, output));
    return kExitSuccess;
}

int TerminalProgrammer::info(int position) {
    if (!findModules() || !openModule(position)) return kExitUnusable;
    std::uint8_t id[kIdentificationBytes] = {};
    std::uint8_t status = 0;
    const FT_STATUS idStatus = readIdentification(id, kIdentificationBytes);
    const FT_STATUS statusStatus = readStatus(status);
    closeModule();
    if (idStatus != FT_OK || statusStatus != FT_OK) {
        failure("the flash could not be read");
        return kExitUnusable;
    }
    std::printf("module %d: %s (D2XX index %u)\n", position,
                deviceEntries[position].description.Strip(wxString::trailing).utf8_str().data(),
                deviceEntries[position].d2xxIndex);
    std::printf("flash: %s\n", describeIdentification(id, kIdentificationBytes).utf8_str().data());
    for (const wxString& line : describeStatusRegister(status)) {
        std::printf("%s\n", line.utf8_str().data());
    }
    return kExitSuccess;
}
