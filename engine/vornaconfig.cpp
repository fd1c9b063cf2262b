#include "engine/vornaconfig.h"

namespace {

ProgrammerHooks silentHooks;  // stateless: shared by every programmer without hooks

}  // namespace

vornaConfig::vornaConfig(ProgrammerHooks& frontEnd)
    : imageBuffer(static_cast<std::uint8_t*>(std::calloc(kImageBufferSize, 1))), hooks(frontEnd) {
    moduleLink.setLog([this](const wxString& text) { logMessage(text); });
    moduleLink.setStopCheck([this] { return stopAsked(); });
}

vornaConfig::vornaConfig() : vornaConfig(silentHooks) {}

vornaConfig::~vornaConfig() {
    closeDevice();
}

void vornaConfig::logMessage(const wxString& text) {
    hooks.logMessage(text);
}

bool vornaConfig::imageBufferMissing() {
    if (imageBuffer) return false;
    logMessage("Not enough memory for the image buffer, no image can be loaded or programmed...");
    return true;
}
