// Verifying a module's flash against the loaded image, writing nothing.
#include "engine/operations.h"

OperationOutcome verifyModule(vornaConfig& programmer, int position, const OperationWatch& watch) {
    OperationOutcome outcome;
    ModuleUse module(programmer, position);
    if (module.failure()) {
        outcome.notOpened = module.failure();
        return outcome;
    }
    outcome.status = programmer.link().flash().waitForIdle();
    if (outcome.status == FT_OK) outcome.status = programmer.probePart("nothing was verified");
    if (outcome.status != FT_OK) return outcome;
    if (watch.identified) watch.identified(programmer.identification());
    outcome.status = programmer.refuseIfTooLarge();
    // The verification releases the module itself, its verdict said last.
    if (outcome.status == FT_OK) outcome.status = module.handOver().verifyAndClose(false, true);
    return outcome;
}
