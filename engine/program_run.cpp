// Erase, program and verify, and the whole Program run on one listed module.
#include <wx/file.h>
#include <wx/log.h>

#include <algorithm>
#include <new>

#include "engine/vornaconfig.h"

namespace {

constexpr std::uint8_t kReadBackFill = 0xAA;
const char kDumpFileName[] = "Out.bin";

}  // namespace

FT_STATUS vornaConfig::eraseSector(std::uint32_t address) {
    FT_STATUS status = flashWriteEnable();
    if (status == FT_OK) status = sectorErase(address);
    if (status == FT_OK) status = waitWhileBusy();
    return status;
}

std::uint32_t vornaConfig::eraseFlash(std::uint32_t length) {
    logMessage("Erasing flash sectors...");
    setProgressRange(static_cast<std::int32_t>(length));
    // Exactly the sectors the image occupies, none after it.
    for (std::uint32_t address = 0; address < length; address += kSectorSize) {
        const FT_STATUS status = eraseSector(address);
        if (status != FT_OK) return status;
        setProgress(static_cast<std::int32_t>(address));
        if (stopRequested) return reportStopped();
    }
    return FT_OK;
}

std::uint32_t vornaConfig::programFlash() {
    std::uint32_t remaining = imageLength;
    const std::uint8_t* source = imageBuffer.get();
    logMessage("Programming flash...");
    setProgressRange(static_cast<std::int32_t>(imageLength));
    std::uint32_t address = 0;
    while (remaining > 0) {
        const std::uint32_t count = std::min(remaining, kPageSize);
        remaining -= count;
        const FT_STATUS status = pageProgram(source, address, count);
        address += count;
        source += count;
        if (status != FT_OK) {
            logMessage("pageProgram failed...");
            return status;
        }
        setProgress(static_cast<std::int32_t>(imageLength - remaining));
        yieldToUi();
        if (stopRequested && remaining > 0) return reportStopped();
    }
    return FT_OK;
}

std::uint32_t vornaConfig::verifyFlash() {
    wxLogNull quiet;  // failures are reported in the log pane, not in message boxes
    wxFile dump;
    if (!dump.Create(kDumpFileName, true)) {
        logMessage("Unable to create Out.bin, the read-back will not be saved...");
    }
    if (imageLength == 0) {
        logMessage("Bit file not loaded ?");
        return kStatusNoImage;
    }
    logMessage("Verifying image...");

    std::unique_ptr<std::uint8_t[]> readBack(new (std::nothrow) std::uint8_t[imageLength]);
    if (!readBack) {
        logMessage("Unable to allocate memory for read buffer...");
        return FT_INSUFFICIENT_RESOURCES;
    }
    std::fill_n(readBack.get(), imageLength, kReadBackFill);

    const FT_STATUS status = readFlash(readBack.get(), 0, imageLength);
    if (status != FT_OK) {
        logMessage("Unable to read from flash device...");
        return status;
    }
    if (dump.IsOpened() && dump.Write(readBack.get(), imageLength) != imageLength) {
        logMessage("Unable to write Out.bin completely...");
    }
    dump.Close();

    const std::uint8_t* image = imageBuffer.get();
    std::uint32_t differing = 0;
    std::uint32_t firstDifference = 0;
    for (std::uint32_t i = 0; i < imageLength; ++i) {
        if (image[i] != readBack[i] && differing++ == 0) firstDifference = i;
    }
    if (differing == 0) {
        logMessage("Programming completed...");
        return FT_OK;
    }
    logMessage("Programming failed...");
    logMessage(wxString::Format("First difference at address 0x%x, 0x%x bytes differ...",
                                firstDifference, differing));
    return kStatusVerifyMismatch;
}

FT_STATUS vornaConfig::reportStopped() {
    logMessage("Stopped on request...");
    return kStatusStopped;
}

std::uint32_t vornaConfig::checkProgrammable(int position) {
    if (imageBufferMissing()) return kStatusNoImageBuffer;
    if (imageLength == 0) {
        logMessage("No image is loaded: load a binary file first, nothing was programmed...");
        return kStatusNoImage;
    }
    if (deviceCount == 0) {
        logMessage("No module is listed: connect one and scan for devices, nothing was programmed...");
        return FT_DEVICE_NOT_FOUND;
    }
    if (imageLength > kFlashSize) {
        logMessage(wxString::Format(
            "The image (%u bytes) is larger than the 16 MiB flash, nothing was programmed...",
            imageLength));
        return FT_INVALID_PARAMETER;
    }
    if (position < 0 || static_cast<std::uint32_t>(position) >= deviceCount) {
        logMessage(wxString::Format(
            "No module is listed at position %x, nothing was programmed...", position));
        return FT_DEVICE_NOT_FOUND;
    }
    return FT_OK;
}

std::uint32_t vornaConfig::programModule(int position) {
    const std::uint32_t refusal = checkProgrammable(position);
    if (refusal != FT_OK) return refusal;
    // Every step runs whatever the ones before returned; each reports its own
    // failures. Only a stop request skips the steps after it.
    openDevice(position);
    controlPinHigh();
    pulseChipSelect();
    if (!stopRequested) eraseFlash(imageLength);
    if (!stopRequested) {
        pulseChipSelect();
        programFlash();
    }
    return verifyAndClose();
}

std::uint32_t vornaConfig::verifyAndClose() {
    std::uint32_t verdict = kStatusStopped;
    if (!stopRequested) {
        pulseChipSelect();
        verdict = verifyFlash();
    }
    releaseModule();
    return stopRequested ? kStatusStopped : verdict;
}
