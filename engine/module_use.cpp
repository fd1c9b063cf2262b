// Taking a listed module for one use, and letting go of it.
#include "engine/module_use.h"

ModuleUse::ModuleUse(vornaConfig& programmer, int position) : programmer(programmer) {
    if (position < 0 || static_cast<std::uint32_t>(position) >= programmer.modules().count()) {
        notOpened = OpenFailure{OpenFailure::Stage::NotListed, FT_DEVICE_NOT_FOUND};
        return;
    }
    vornaConfig::OpenStage failed = vornaConfig::OpenStage::Open;
    if (const FT_STATUS status = programmer.connectModule(position, failed); status != FT_OK) {
        // A channel that opened but could not be set up is let go of the usual way.
        if (failed == vornaConfig::OpenStage::SetUp) programmer.releaseModule();
        notOpened = OpenFailure{failed == vornaConfig::OpenStage::Open ? OpenFailure::Stage::Open
                                                                       : OpenFailure::Stage::SetUp,
                                status};
        return;
    }
    open = true;
    programmer.link().bus().controlPinHigh();
}

ModuleUse::~ModuleUse() { release(); }

void ModuleUse::release() {
    if (!open) return;
    open = false;
    programmer.releaseModule();
}
