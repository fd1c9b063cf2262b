// What a module's flash is: its identification and status registers.
#include "engine/operations.h"

namespace {

// The flash's description, as the module read and parsed it, held against its part; for
// a part the table does not have, the part it describes, where asked.
void describe(InfoOutcome& outcome, const Module& link, bool describedPart) {
    outcome.sfdpTables = link.describedTables();
    outcome.sfdp = link.description();
    if (outcome.part != nullptr) {
        outcome.disagreements = sfdp::disagreements(*outcome.part, outcome.sfdp);
        return;
    }
    if (!describedPart) return;
    outcome.described = sfdp::partFrom(outcome.sfdp, outcome.identification, outcome.notDescribed);
}

}  // namespace

InfoOutcome readInfo(vornaConfig& programmer, int position) {
    InfoOutcome outcome;
    ModuleUse module(programmer, position);
    if (!module.opened(outcome.notOpened)) return outcome;
    FlashPart& flash = programmer.link().flash();
    FT_STATUS idStatus = flash.readIdentification(outcome.identification, kInfoIdentificationBytes);
    FT_STATUS status = flash.readStatus(outcome.statusRegister);
    bool waited = false;
    if (idStatus == FT_OK && status == FT_OK) status = flash.waitOutEarlierOperation(outcome.statusRegister, &waited);
    // A busy flash does not answer its identification: ask again once it is done.
    if (waited && status == FT_OK) idStatus = flash.readIdentification(outcome.identification, kInfoIdentificationBytes);
    outcome.part = findPart(outcome.identification, kInfoIdentificationBytes);
    if (status == FT_OK && idStatus == FT_OK) status = programmer.link().readDescription(outcome.identification);
    if (status == FT_OK && idStatus == FT_OK) describe(outcome, programmer.link(), programmer.runPolicy().describedPart);
    // A described part's second register is read only where its SFDP names it: on an
    // unknown part a register code may mean another command (0x35 puts a Macronix in QPI).
    if (outcome.partShown() != nullptr && status == FT_OK) {
        status = flash.readSecondRegister(outcome.partShown()->secondRegisterCode(), outcome.secondRegister);
    }
    if (outcome.part != nullptr && status == FT_OK) status = flash.readUniqueId(*outcome.part, outcome.uniqueId);
    module.release();
    outcome.status = status != FT_OK ? status : idStatus;
    return outcome;
}
