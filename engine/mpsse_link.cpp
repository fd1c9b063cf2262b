// Opening a listed module as an SPI master, and the two pins the engine drives:
// chip select (ADBUS3) and the module's control line (ADBUS7).
#include <wx/utils.h>

#include "engine/vornaconfig.h"

namespace {

constexpr std::uint8_t kChipSelectPin = 3;
constexpr std::uint8_t kControlPin = 7;
constexpr std::uint8_t kOutput = 1;
constexpr unsigned long kChipSelectPulseMs = 10;

}  // namespace

FT_STATUS vornaConfig::openDevice(int position) {
    if (position < 0 || static_cast<std::uint32_t>(position) >= deviceCount) {
        logMessage(wxString::Format("No module is listed at position %x, nothing was opened...",
                                    position));
        return FT_DEVICE_NOT_FOUND;
    }
    if (openByIndex(static_cast<int>(deviceEntries[position].d2xxIndex)) != FT_OK) {
        logMessage("Unable to open handle to device at index " + wxString::Format(" %x", position));
    }
    if (InitMPSSE() != FT_OK) logMessage("InitMPSSE failed ");
    const FT_STATUS status = InitSPI();
    if (status != FT_OK) logMessage("InitSPI failed ");
    return status;
}

FT_STATUS vornaConfig::controlPinHigh() {
    return setLowPin(kControlPin, 1, kOutput);
}

FT_STATUS vornaConfig::controlPinLow() {
    return setLowPin(kControlPin, 0, kOutput);
}

FT_STATUS vornaConfig::chipSelectLow() {
    return setLowPin(kChipSelectPin, 0, kOutput);
}

FT_STATUS vornaConfig::chipSelectHigh() {
    return setLowPin(kChipSelectPin, 1, kOutput);
}

void vornaConfig::pulseChipSelect() {
    chipSelectLow();
    flushWrites();  // the pause must come after chip select really went low
    wxMilliSleep(kChipSelectPulseMs);
    chipSelectHigh();
}

void vornaConfig::releaseModule() {
    endFrame();
    if (commandAbandoned) {
        // A write command dropped half way may have left the write enable latch set.
        flashWriteDisable();
        commandAbandoned = false;
    }
    controlPinLow();
    closeDevice();
}
