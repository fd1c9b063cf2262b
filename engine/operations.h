// The operations over one listed module besides a Program run: what its flash is,
// reading it, verifying it against the loaded image, and setting or lifting its write
// protection. Each takes the module (ModuleUse), does its work, lets go of the module
// whatever happened, and returns what it came to; a front end only says it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/register_change.h"
#include "engine/sfdp.h"
#include "engine/module_use.h"

// What a front end gives an operation besides its hooks; a stop it asks through the
// programmer (vornaConfig::requestStop) ends the operation with kStatusStopped.
struct OperationWatch {
    // A read begins, of `length` bytes; then its bytes done so far.
    std::function<void(std::uint32_t length)> readBegins;
    std::function<void(std::uint32_t done)> progress;
    // The flash's identification as it was read ("20 ba 18 10 00 00"), before the work.
    std::function<void(const std::string& identification)> identified;
};

// The module not taken, or the status the operation ended with.
struct OperationOutcome {
    std::optional<OpenFailure> notOpened;
    FT_STATUS status = FT_OK;
    bool stopped() const { return status == kStatusStopped; }
};

// The bytes of a flash's identification an info reads: JEDEC's three, then what the
// maker adds (unique ID, extended data).
constexpr std::uint8_t kInfoIdentificationBytes = 20;

struct InfoOutcome : OperationOutcome {
    std::uint8_t identification[kInfoIdentificationBytes] = {};
    std::uint8_t statusRegister = 0;
    std::uint8_t secondRegister = 0;       // the part's, when it has one
    const FlashPartInfo* part = nullptr;   // null: the table does not know the ID
    std::vector<std::uint8_t> uniqueId;    // the factory's, on a part that has one
    // What the flash says of itself (SFDP), where the table's part disagrees with it,
    // and under the policy's describedPart the part it describes for one the table
    // does not have (or why none).
    sfdp::Tables sfdpTables;
    sfdp::Description sfdp;
    std::vector<std::string> disagreements;
    std::optional<FlashPartInfo> described;
    std::string notDescribed;
    // The table's part, else the described one (null: neither).
    const FlashPartInfo* partShown() const { return part != nullptr ? part : described ? &*described : nullptr; }
};
// The identification and the status registers, after an operation an earlier
// process left running; nothing is written.
InfoOutcome readInfo(vornaConfig& programmer, int position);

struct ReadOutcome : OperationOutcome {
    bool pastFlash = false;       // the range reaches past the flash: nothing was read
    std::uint32_t flashSize = 0;  // the flash's, once identified
};
// `length` bytes from `address` into `data`, a MiB at a time, so a stop answers quickly.
ReadOutcome readRange(vornaConfig& programmer, int position, std::uint32_t address, std::uint32_t length,
                      std::vector<std::uint8_t>& data, const OperationWatch& watch);

// The loaded image compared with the flash where it goes; nothing is written. The
// status is the verification's, said the way a Program run's verify says it.
OperationOutcome verifyModule(vornaConfig& programmer, int position, const OperationWatch& watch);

struct ProtectOutcome : OperationOutcome {
    enum class Refusal {
        None,
        Unreadable,    // the status or identification could not be read (or a stop came)
        NoFlash,       // the identification reads all 00 or ff
        PartDiffers,   // a part was forced on a flash the table knows as another
        UnknownPart,   // the table does not know the ID, and no part was forced
        Locked,        // SRWD set: lifting the protection cannot work
        ModuleLost,    // the module stopped answering during the write
        UnreadAfter,   // the status could not be read after the write
        ReadsOther,    // the status reads other than written
        TurnedAround,  // the second register turns the protection around
        NoQuadBit,     // a quad change on a part without the bit: its x4 read always answers
        Disagrees,     // the flash's SFDP differs from the part's row (`disagreement` says how)
    };
    Refusal refusal = Refusal::None;
    std::string answered;                 // the JEDEC ID read, "20 ba 18"
    std::vector<std::string> disagreement;  // where the flash's SFDP and the part's row differ
    const FlashPartInfo* known = nullptr; // the part the ID names
    const FlashPartInfo* part = nullptr;  // the part taken: the known one, else the forced one
    std::uint8_t wanted = 0;              // the status written
    std::uint8_t after = 0;               // the status read back
    std::uint8_t secondRegister = 0;      // the part's second register read back
    ProtectedRange range;                 // what the registers protect after the write
    bool tookEffect = false;              // the registers read back as meant
};
// Whole-flash write protection (Protect), or none (Unprotect). SRWD and the status bits the part
// does not use for protection stay as they were. `forced`: the part an unknown flash
// is taken for.
// A quad change sets or clears the part's quad enable bit, which its x4 read needs.
ProtectOutcome changeRegisters(vornaConfig& programmer, int position, RegisterChange change,
                               const FlashPartInfo* forced);
