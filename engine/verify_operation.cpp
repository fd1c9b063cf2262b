// Verifying a module's flash against the loaded image, writing nothing.
#include "engine/operations.h"

OperationOutcome verifyModule(vornaConfig& programmer, int position, const OperationWatch& watch) {
    OperationOutcome outcome;
    ModuleUse module(programmer, position);
    if (!module.opened(outcome.notOpened)) return outcome;
    outcome.status = programmer.link().flash().waitForIdle();
    if (outcome.status == FT_OK) outcome.status = programmer.link().probe("nothing was verified", programmer.runPolicy().describedPart);
    if (outcome.status != FT_OK) return outcome;
    if (watch.identified) watch.identified(programmer.link().identification());
    // The verification releases the module itself, its verdict said last.
    outcome.status = module.handOver().verifyOpenModule();
    return outcome;
}
