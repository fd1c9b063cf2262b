// The engine's own outcomes, in the binding's 32-bit status space (d2xx/status.h):
// the range the binding leaves to its owner, 1000 .. 1999. What a run, a flash
// command or an image load can end with besides a D2XX status or a system error.
#pragma once

#include <wx/string.h>

#include <cstdint>

#include "d2xx/status.h"

constexpr std::uint32_t kStatusNoImage = 1000;
constexpr std::uint32_t kStatusVerifyMismatch = 1001;
constexpr std::uint32_t kStatusNoImageBuffer = 1002;
constexpr std::uint32_t kStatusStopped = 1003;
constexpr std::uint32_t kStatusProtected = 1004;
constexpr std::uint32_t kStatusBadImage = 1005;      // a bitstream or HEX file the readers refuse
constexpr std::uint32_t kStatusNoAnswer = 1006;      // the flash's status reads 0xff: nothing answers
constexpr std::uint32_t kStatusStillBusy = 1007;     // the flash stayed busy past the time limit
constexpr std::uint32_t kStatusUnknownPart = 1009;   // the flash's ID is not in the part table
constexpr std::uint32_t kStatusFlashError = 1010;    // the flash flagged its program or erase as failed
constexpr std::uint32_t kStatusImageTooLarge = 1011; // the image does not fit into the module's flash
constexpr std::uint32_t kStatusJournal = 1012;       // kept bytes could not be saved or written back from a journal
constexpr std::uint32_t kStatusPartDiffers = 1013;   // a part was forced on a flash the table knows as another
constexpr std::uint32_t kStatusWouldNotBoot = 1014;  // the FPGA would not configure from what the run writes
constexpr std::uint32_t kStatusPartNotTaken = 1015;  // the flash is a part the run's job does not take
constexpr std::uint32_t kStatusPartDisagrees = 1016; // the flash's SFDP differs from its part in the table
constexpr std::uint32_t kStatusEraseTest = 1017;     // a described part's erase did not cover what its SFDP says
constexpr std::uint32_t kStatusLargeSectors = 1018;  // the part's sectors are larger than the runs' 64 KiB
constexpr std::uint32_t kStatusProtectBitSet = 1019; // a described part has a block-protect bit set

// The step a run failed at, where it stops at the first failure.
enum class RunStep {
    Open,
    ProtectionCheck,
    FlashIdentification,
    SizeCheck,
    BootCheck,
    CheckOfKeptBytes,
    WriteBackOfKeptBytes,
    ReadOfKeptBytes,
    JournalOfKeptBytes,
    EraseTest,
    Erase,
    Program,
    Write,
    ReadBack,
};
// The step in words, as a run's lines name it ("protection check").
const char* stepName(RunStep step);
// Whether a failure at the step may have left the flash partly erased or written.
bool stepWritesFlash(RunStep step);

// Any status in words: the engine's outcomes in its own, the rest as the binding says.
wxString describeOutcome(std::uint32_t status);
