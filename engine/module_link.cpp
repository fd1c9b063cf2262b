// Opening a listed module as an SPI master, and letting go of it: the one way in
// and the one way out of every use of a module.
#include "engine/shown_text.h"
#include "engine/vornaconfig.h"

FT_STATUS vornaConfig::openByIndex(int d2xxIndex) {
    bus.reset();
    return d2xx.openByIndex(d2xxIndex);
}

void vornaConfig::closeDevice() {
    bus.flushWrites();
    bus.reset();
    d2xx.closeDevice();
}

FT_STATUS vornaConfig::openListed(int position) {
    bus.reset();
    // By where it sits, not by its index: the list may have changed since the scan.
    return d2xx.openByLocation(deviceEntries[position].location);
}

FT_STATUS vornaConfig::connectModule(int position, OpenStage& failed) {
    failed = OpenStage::Open;
    if (position < 0 || static_cast<std::uint32_t>(position) >= deviceCount) return FT_DEVICE_NOT_FOUND;
    const FT_STATUS opened = openListed(position);
    if (opened != FT_OK) return opened;
    if (const FT_STATUS same = checkOpenedModule(position); same != FT_OK) return same;
    failed = OpenStage::SetUp;
    FT_STATUS status = d2xx.InitMPSSE();
    if (status == FT_OK) status = bus.InitSPI();
    return status;
}

FT_STATUS vornaConfig::checkOpenedModule(int position) {
    std::string serial;
    const FT_STATUS status = d2xx.openedSerial(serial);
    if (status == FT_OK && serial == deviceEntries[position].serialBytes) return FT_OK;
    // Another module sits where the listed one was: it was swapped since the scan.
    closeDevice();
    logMessage(wxString::Format("The channel opened is %s, not %s as listed: the list of modules changed, "
                                "nothing was done...",
                                status == FT_OK ? shown::text(serial) : wxString("unknown"),
                                deviceEntries[position].serial));
    return status == FT_OK ? FT_DEVICE_NOT_FOUND : status;
}

FT_STATUS vornaConfig::openDevice(int position) {
    if (position < 0 || static_cast<std::uint32_t>(position) >= deviceCount) {
        logMessage(wxString::Format("No module is listed at position %x, nothing was opened...", position));
        return FT_DEVICE_NOT_FOUND;
    }
    // The window's way: every step is tried and says when it failed.
    if (openListed(position) != FT_OK) {
        logMessage("Unable to open handle to device at index " + wxString::Format(" %x", position));
    } else if (const FT_STATUS same = checkOpenedModule(position); same != FT_OK) {
        return same;
    }
    if (d2xx.InitMPSSE() != FT_OK) logMessage("InitMPSSE failed ");
    const FT_STATUS status = bus.InitSPI();
    if (status != FT_OK) logMessage("InitSPI failed ");
    return status;
}

FT_STATUS vornaConfig::openForRun(int position, bool strict) {
    stoppedAt.reset();
    moduleLost = false;
    chooseJournal(position);
    if (!strict) return openDevice(position);
    // One line for a channel that cannot be opened, not one per later stage.
    OpenStage failed = OpenStage::Open;
    const FT_STATUS status = connectModule(position, failed);
    if (status != FT_OK) {
        logMessage(wxString::Format(failed == OpenStage::Open ? "Unable to open the module at position %d..."
                                                              : "Unable to set up the module at position %d...",
                                    position));
    }
    return status;
}

FT_STATUS vornaConfig::releaseModule() {
    bus.endFrame();
    // A write command dropped half way may have left the write enable latch set.
    if (bus.takeAbandonedCommand()) part.writeDisable();
    FT_STATUS released = bus.controlPinLow();
    if (released == FT_OK) released = bus.flushWrites();
    closeDevice();
    return released;
}
