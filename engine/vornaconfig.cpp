#include "engine/vornaconfig.h"

vornaConfig::vornaConfig()
    : imageBuffer(static_cast<std::uint8_t*>(std::calloc(kImageBufferSize, 1))) {}

vornaConfig::~vornaConfig() = default;

void vornaConfig::clearLog() {}
void vornaConfig::addDevice(const wxString&) {}
void vornaConfig::setProgress(std::int32_t) {}
void vornaConfig::setProgressRange(std::int32_t) {}
void vornaConfig::yieldToUi() {}

bool vornaConfig::imageBufferMissing() {
    if (imageBuffer) return false;
    logMessage("Not enough memory for the image buffer, no image can be loaded or programmed...");
    return true;
}
