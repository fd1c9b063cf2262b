#include "engine/vornaconfig.h"

namespace {

ProgrammerHooks silentHooks;  // stateless: shared by every programmer without hooks

}  // namespace

vornaConfig::vornaConfig(ProgrammerHooks& frontEnd)
    : hooks(frontEnd) {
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
