// Setting or lifting a flash's write protection over the whole flash, through the
// bits its part uses for it, or its quad enable bit; every other bit stays as it was.
#include "engine/operations.h"

#include "engine/flash_codes.h"
#include "engine/register_change.h"

namespace {

using flash::kStatusRegisterLocked;

using Refusal = ProtectOutcome::Refusal;

// The status, after an operation an earlier process left running, then the ID.
FT_STATUS readBefore(FlashPart& flash, std::uint8_t& before, std::uint8_t* id) {
    FT_STATUS status = flash.readStatus(before);
    if (status == FT_OK) status = flash.waitOutEarlierOperation(before);
    if (status == FT_OK) status = flash.readIdentification(id, kPartProbeBytes);
    return status;
}

// Which part's bits protect what: the flash's own, unless the table does not know it.
Refusal choosePart(ProtectOutcome& outcome, const std::uint8_t* id, const FlashPartInfo* forced) {
    outcome.answered = wxString::Format("%02x %02x %02x", id[0], id[1], id[2]).ToStdString();
    const PartChoice choice = Module::choosePart(id, forced);
    outcome.known = choice.known;
    outcome.part = choice.part;
    switch (choice.verdict) {
        case PartChoice::Verdict::NoFlash: return Refusal::NoFlash;
        case PartChoice::Verdict::Differs: return Refusal::PartDiffers;
        case PartChoice::Verdict::Unknown: return Refusal::UnknownPart;
        case PartChoice::Verdict::Known:
        case PartChoice::Verdict::Forced: break;
    }
    return Refusal::None;
}

// A register write rests on the part's bits: a flash whose SFDP says it is not that
// part is refused before anything is written.
Refusal checkDescription(Module& link, ProtectOutcome& outcome, const std::uint8_t* id) {
    if (const FT_STATUS read = link.readDescription(id); read != FT_OK) {
        outcome.status = read;
        return Refusal::Unreadable;
    }
    outcome.disagreement = sfdp::disagreements(*outcome.part, link.description());
    return outcome.disagreement.empty() ? Refusal::None : Refusal::Disagrees;
}

// Writes the planned registers and reads both back.
FT_STATUS writePlanned(FlashPart& flash, ProtectOutcome& outcome, RegisterChange change, std::uint8_t before) {
    std::uint8_t second = 0;
    FT_STATUS status = readSecond(flash, *outcome.part, second);
    if (status != FT_OK) return status;
    RegisterWrite write = plannedWrite(*outcome.part, change, before, second);
    outcome.wanted = write.wanted;
    status = writeAndReadBack(flash, *outcome.part, write);
    outcome.after = write.after;
    outcome.secondRegister = write.secondAfter;
    outcome.tookEffect = status == FT_OK && tookEffect(*outcome.part, change, write);
    return status;
}

// What the registers read back come to.
Refusal judgeAfter(ProtectOutcome& outcome, RegisterChange change) {
    if (!outcome.tookEffect) return Refusal::ReadsOther;
    if (change == RegisterChange::QuadOn || change == RegisterChange::QuadOff) return Refusal::None;
    // The part's second register (Winbond's CMP) may turn the range around.
    outcome.range = outcome.part->protectedRange(outcome.after, outcome.secondRegister);
    const bool protect = change == RegisterChange::Protect;
    return outcome.range.size != (protect ? outcome.part->size : 0) ? Refusal::TurnedAround : Refusal::None;
}

}  // namespace

ProtectOutcome changeRegisters(vornaConfig& programmer, int position, RegisterChange change,
                               const FlashPartInfo* forced) {
    ProtectOutcome outcome;
    ModuleUse module(programmer, position);
    if (!module.opened(outcome.notOpened)) return outcome;
    FlashPart& flash = programmer.link().flash();
    std::uint8_t before = 0;
    std::uint8_t id[kPartProbeBytes] = {};
    outcome.status = readBefore(flash, before, id);
    if (outcome.status != FT_OK) outcome.refusal = Refusal::Unreadable;
    if (outcome.refusal == Refusal::None) outcome.refusal = choosePart(outcome, id, forced);
    if (outcome.refusal == Refusal::None) outcome.refusal = checkDescription(programmer.link(), outcome, id);
    if (outcome.refusal == Refusal::None && change != RegisterChange::Protect && (before & kStatusRegisterLocked)) {
        outcome.refusal = Refusal::Locked;
    }
    const bool quad = change == RegisterChange::QuadOn || change == RegisterChange::QuadOff;
    if (outcome.refusal == Refusal::None && quad && outcome.part->quadEnable.in == RegisterBit::In::Nowhere) {
        outcome.refusal = Refusal::NoQuadBit;
    }
    if (outcome.refusal != Refusal::None) return outcome;
    flash.identifiedAs(outcome.part);
    outcome.status = writePlanned(flash, outcome, change, before);
    if (outcome.status != FT_OK) {
        outcome.refusal = programmer.link().answers() ? Refusal::UnreadAfter : Refusal::ModuleLost;
        return outcome;
    }
    module.release();
    outcome.refusal = judgeAfter(outcome, change);
    return outcome;
}
