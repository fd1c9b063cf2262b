// Listing modules, and opening a listed module for a run, the window's way or a strict one: the module
// itself (Module) knows how; this is which module, and what is said.
#include "engine/vornaconfig.h"

std::uint32_t vornaConfig::scanDevices() {
    return listed.scan(
        d2xx, [this](const wxString& text) { logMessage(text); }, [this](const wxString& text) { hooks.addDevice(text); });
}

FT_STATUS vornaConfig::connectModule(int position, OpenStage& failed) {
    failed = OpenStage::Open;
    if (position < 0 || static_cast<std::uint32_t>(position) >= listed.count()) return FT_DEVICE_NOT_FOUND;
    return moduleLink.connect(listed.at(position), failed);
}

FT_STATUS vornaConfig::openDevice(int position) {
    if (position < 0 || static_cast<std::uint32_t>(position) >= listed.count()) {
        logMessage(wxString::Format("No module is listed at position %x, nothing was opened...", position));
        return FT_DEVICE_NOT_FOUND;
    }
    // The window's way: every step is tried and says when it failed.
    if (moduleLink.openWhereListed(listed.at(position)) != FT_OK) {
        logMessage("Unable to open handle to device at index " + wxString::Format(" %x", position));
    } else if (const FT_STATUS same = moduleLink.checkSerial(listed.at(position)); same != FT_OK) {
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
    chooseKeptModule(position);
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

void vornaConfig::chooseKeptModule(int position) {
    if (position < 0 || static_cast<std::uint32_t>(position) >= listed.count()) {
        keeper.chooseModule(nullptr, false);
        return;
    }
    const DeviceEntry& chosen = listed.at(position);
    const bool twin = listed.twinOf(position);
    keeper.chooseModule(&chosen, twin);
}

std::string vornaConfig::journalWaiting(int position, const std::string& flashId) const {
    if (position < 0 || static_cast<std::uint32_t>(position) >= listed.count()) return "";
    return KeptBytes::waitingFor(listed.at(position), flashId);
}
