// Taking a listed module for one use, and letting go of it.
#include "engine/module_use.h"

ModuleUse::ModuleUse(vornaConfig& programmer, int position) : programmer(programmer) {
    if (!programmer.modules().lists(position)) {
        notOpened = OpenFailure{OpenFailure::Stage::NotListed, FT_DEVICE_NOT_FOUND};
        return;
    }
    Module::OpenStage failed = Module::OpenStage::Open;
    const FT_STATUS status = programmer.link().connect(programmer.modules().at(position), failed);
    if (status != FT_OK) {
        // A channel that opened but could not be set up is let go of the usual way.
        if (failed == Module::OpenStage::SetUp) programmer.link().release();
        notOpened = OpenFailure{failed == Module::OpenStage::Open ? OpenFailure::Stage::Open : OpenFailure::Stage::SetUp,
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
    if (programmer.link().release() != FT_OK) {
        programmer.logMessage("The module did not answer as it was released (unplugged, or without power): its "
                              "control line may be left high...");
    }
}
