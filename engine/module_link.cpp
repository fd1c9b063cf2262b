// Opening a listed module for a run: the module itself (Module) knows how; this is
// which module, and what is said.
#include "engine/module_link.h"

FT_STATUS openListedModule(Module& module, const DeviceList& listed, int position, const LogLine& log) {
    if (!listed.lists(position)) {
        log(wxString::Format("No module is listed at position %x, nothing was opened...", position));
        return FT_DEVICE_NOT_FOUND;
    }
    if (module.openWhereListed(listed.at(position)) != FT_OK) {
        log("Unable to open handle to device at index " + wxString::Format(" %x", position));
    } else if (const FT_STATUS same = module.checkSerial(listed.at(position)); same != FT_OK) {
        return same;
    }
    if (module.binding().InitMPSSE() != FT_OK) log("InitMPSSE failed ");
    const FT_STATUS status = module.bus().InitSPI();
    if (status != FT_OK) log("InitSPI failed ");
    return status;
}

FT_STATUS connectListedModule(Module& module, const DeviceList& listed, int position, const LogLine& log) {
    Module::OpenStage failed = Module::OpenStage::Open;
    const FT_STATUS status =
        listed.lists(position) ? module.connect(listed.at(position), failed) : FT_DEVICE_NOT_FOUND;
    if (status != FT_OK) {
        log(wxString::Format(failed == Module::OpenStage::Open ? "Unable to open the module at position %d..."
                                                               : "Unable to set up the module at position %d...",
                             position));
    }
    return status;
}
