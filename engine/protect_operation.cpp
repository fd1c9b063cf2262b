// Setting or lifting a flash's write protection over the whole flash, through the
// bits its part uses for it; every other status bit stays as it was.
#include "engine/operations.h"

#include "engine/flash_codes.h"

namespace {

using flash::kStatusRegisterLocked;
using flash::kWritableStatusBits;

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

// What a status write must bring besides the status: the second register as it reads
// now, quad bit and all, on a part that loses it to a one-byte write.
FT_STATUS readKeptSecond(FlashPart& flash, const FlashPartInfo& part, std::optional<std::uint8_t>& second) {
    if (!part.statusWriteCarriesSecond) return FT_OK;
    std::uint8_t now = 0;
    const FT_STATUS status = flash.readSecondRegister(part.secondRegisterCode(), now);
    if (status == FT_OK) second = now;
    return status;
}

// Writes the status and reads both registers back.
FT_STATUS writeAndReadBack(FlashPart& flash, ProtectOutcome& outcome, std::optional<std::uint8_t> second) {
    FT_STATUS status = flash.writeEnable();
    if (status == FT_OK) status = flash.writeStatus(outcome.wanted, second);
    if (status == FT_OK) status = flash.waitWhileBusy();
    if (status == FT_OK) status = flash.readStatus(outcome.after);
    if (status == FT_OK) status = flash.readSecondRegister(outcome.part->secondRegisterCode(), outcome.secondRegister);
    return status;
}

// What the registers read back come to.
Refusal judgeAfter(ProtectOutcome& outcome, bool protect) {
    if ((outcome.after & kWritableStatusBits) != outcome.wanted) return Refusal::ReadsOther;
    // The part's second register (Winbond's CMP) may turn the range around.
    outcome.range = outcome.part->protectedRange(outcome.after, outcome.secondRegister);
    return outcome.range.size != (protect ? outcome.part->size : 0) ? Refusal::TurnedAround : Refusal::None;
}

}  // namespace

ProtectOutcome changeProtection(vornaConfig& programmer, int position, bool protect, const FlashPartInfo* forced) {
    ProtectOutcome outcome;
    ModuleUse module(programmer, position);
    if (!module.opened(outcome.notOpened)) return outcome;
    FlashPart& flash = programmer.link().flash();
    std::uint8_t before = 0;
    std::uint8_t id[kPartProbeBytes] = {};
    outcome.status = readBefore(flash, before, id);
    if (outcome.status != FT_OK) outcome.refusal = Refusal::Unreadable;
    if (outcome.refusal == Refusal::None) outcome.refusal = choosePart(outcome, id, forced);
    if (outcome.refusal == Refusal::None && !protect && (before & kStatusRegisterLocked)) {
        outcome.refusal = Refusal::Locked;
    }
    std::optional<std::uint8_t> second;
    if (outcome.refusal == Refusal::None) {
        outcome.status = readKeptSecond(flash, *outcome.part, second);
        if (outcome.status != FT_OK) outcome.refusal = Refusal::Unreadable;
    }
    if (outcome.refusal != Refusal::None) return outcome;
    flash.identifiedAs(outcome.part);
    const std::uint8_t kept =
        static_cast<std::uint8_t>(before & kWritableStatusBits & ~outcome.part->protectionBits & ~outcome.part->errorBits);
    outcome.wanted = static_cast<std::uint8_t>(kept | (protect ? outcome.part->protectAll : 0));
    outcome.status = writeAndReadBack(flash, outcome, second);
    if (outcome.status != FT_OK) {
        outcome.refusal = programmer.link().answers() ? Refusal::UnreadAfter : Refusal::ModuleLost;
        return outcome;
    }
    module.release();
    outcome.refusal = judgeAfter(outcome, protect);
    return outcome;
}
