// The programmer as the command line sees it: log lines on standard output, one
// progress line per phase, and Ctrl-C turned into a stop at the next safe point.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/image_bytes.h"
#include "cli/progress.h"
#include "cli/progress_board.h"
#include "engine/operations.h"
#include "engine/vornaconfig.h"

// Whether a serial the user gave names a listed one: the list shows channel A's, the
// module's own lacks the letter.
inline bool namesSerial(const std::string& listed, const std::string& given) {
    return listed == given || listed == given + "A";
}

// Exit statuses, documented in --help.
enum ExitStatus {
    kExitSuccess = 0,
    kExitVerifyMismatch = 1,
    kExitUsage = 2,
    kExitUnusable = 3,  // no module, no image, a protected flash, or the device failed
    kExitHeld = 4,      // no module can be read: another program or the serial driver holds the channels
    kExitSignalBase = 128,  // 128 + the number of the signal that stopped the run
};

// A module as a list showed it: it is the same module when a later list shows the
// same serial at the same USB location.
struct ListedModule {
    std::string serial;          // channel A's, as listed: bytes
    std::uint32_t location = 0;  // the USB location (LocId)
    // How its lines name it: its serial without channel A's letter, with its location
    // when another listed module carries it too ("VK000001@1021"), or "no-serial@1021".
    std::string label;
    bool busy = false;  // another program had it open when listed
    std::string slot;   // a job's name for the fixture's slot it is plugged in at; "" when none
    // How its lines name it: its slot's name first, where it has one.
    std::string shownAs() const { return slot.empty() ? label : slot + " (" + label + ")"; }
};

// What a command works on, as the command line gave it. Paths are bytes.
struct Target {
    std::string file;
    int position = 0;
    std::string serial;  // chooses the module instead of the position when given
    std::optional<std::uint32_t> location;  // with serial: a listed module, by both
    std::shared_ptr<const ImageBytes> image;  // the file's bytes, read once for every module
    std::shared_ptr<const Image> decoded;     // the image they hold, decoded once for every module
    std::uint32_t offset = 0;
    bool offsetGiven = false;
    std::uint32_t length = 0;
    std::string dump;
    bool fast = false;
    bool force = false;  // program a bitstream made for another FPGA family
    bool quadEnable = false;  // --quad-enable: set the flash's quad bit where an x4 bitstream needs it
    std::optional<ImageFormat> format;  // --format: what the image is, whatever its name
    const FlashPartInfo* forcedPart = nullptr;  // --force-part: the flash taken for this part
    bool describedPart = false;  // --sfdp: a flash the table does not know, taken as its SFDP says
    bool partReport = false;     // info --part-report
    std::vector<std::string> acceptedParts;     // a job's: the parts a module may carry; empty: any
    bool protectAfter = false;                  // a job's: write-protect the whole flash once verified
    // A job's unit data: bytes of this unit's own, `unitOffset` bytes after the image's
    // start, written and verified with it.
    std::vector<std::uint8_t> unitPiece;
    std::uint32_t unitOffset = 0;
    bool readRegistersAfter = false;  // a job station's: the registers read once a run ended, for its record
};

// How long a Program run took in each of its phases, in seconds: from its start to its
// first erase (opening, identifying, the checks, the bytes to keep), erasing,
// programming (or the fast run's comparing and writing), and reading back.
struct PhaseTimes {
    double identify = 0;
    double erase = 0;
    double program = 0;
    double verify = 0;
};

class TerminalProgrammer : private ProgrammerHooks {
public:
    // library: the D2XX library file to load, as the system takes the path; empty:
    // the one VORNA_D2XX_LIBRARY names, else the platform's. label: one of several
    // modules at work at once, whose lines start with it; no progress lines then.
    explicit TerminalProgrammer(const std::string& library = std::string(), const std::string& label = std::string());

    // One of several modules on a terminal: progress and lines go through the board.
    void showProgressOn(ProgressSink* shared, std::size_t line) {
        board = shared;
        boardSlot = line;
    }

    // The commands; each returns the process's exit status.
    int list();
    int program(const Target& target);
    int verify(const Target& target);
    int read(const Target& target);
    int info(const Target& target);
    // After a run: the flash's write protection and quad enable bit as its registers
    // read now, and its unique ID where the part has one; all empty when they cannot
    // be read (the module gone).
    struct Registers {
        std::string protection;  // "none", "all" or "0x000000-0x00ffff"
        std::string quadEnable;  // "set", "clear", or "no bit" where x4 reads always answer
        std::string uniqueId;    // hex bytes
    };
    Registers registersNow(const Target& target);
    // An image file's format, header and size; no module is touched.
    int describeImage(const Target& target);
    int setProtection(const Target& target, bool protect);
    int setQuadEnable(const Target& target, bool on);

    // The listed modules, in list order.
    int listedModules(std::vector<ListedModule>& modules);
    // How many modules a list left out, being past the most it holds.
    std::uint32_t modulesLeftOut() const { return programmer.modules().leftOut(); }
    // Reads the image file once (regular, of a size an image may have, a stop ends it)
    // into the target, and checks it as a run would: its format, its size, its part.
    // kExitSuccess, or the exit status after saying why not.
    int takeImage(Target& target);
    // Prints no log line: for a list read again and again.
    void keepQuiet() { quiet = true; }
    // After program: the step it stopped at, or none; the image's length in bytes.
    std::optional<RunStep> failedStep() const { return programmer.failedStep(); }
    // After program: whether the protection a job asks for after the run failed.
    bool protectionFailedAfter() const { return protectionFailed; }
    // After program: whether the unit was met protected and verified, nothing written.
    bool foundProgrammedAndProtected() const { return verifiedProtected; }
    // Whether the last run began to program or write the flash: before that, none of
    // the image (nor a unit's data) is in it.
    bool beganWriting() const { return writingBegan; }
    // A unit a job protects, met again protected: the bytes its unit data holds.
    const std::vector<std::uint8_t>& unitFieldFound() const { return unitFieldRead; }
    // After program: how long each phase took, and what the run said the FPGA will configure.
    const PhaseTimes& phaseTimes() const { return phases; }
    const std::string& fpgaForecast() const { return programmer.fpgaForecast(); }
    std::uint32_t imageBytes() const { return programmer.image().length(); }
    // After program: the listed serial of the module it chose ("" when none), the
    // flash part's name ("" when not identified) and the identification read.
    const std::string& moduleSerial() const { return programmedSerial; }
    std::optional<std::uint32_t> moduleLocation() const { return programmedLocation; }
    // After program: whether the module could not be opened because another program
    // has it, and whether a module was found to program at all.
    bool heldElsewhere() const { return held; }
    bool foundModule() const { return moduleFound; }
    std::string flashPartName() {
        const FlashPartInfo* part = programmer.link().identifiedPart();
        return part != nullptr ? part->name : "";
    }
    const std::string& flashIdentification() { return programmer.link().identification(); }

    // The D2XX library, as the command line chose it.
    std::uint32_t loadD2xxLibrary() { return programmer.link().binding().loadD2xxLibrary(); }
    std::string libraryFile() { return programmer.link().binding().libraryFile(); }

private:
    // --sfdp for the operations that read (verify, read, info), as the target asks.
    void describedPartsAsAsked(const Target& target);
    // "; the bytes it keeps are saved in JOURNAL, ...", or nothing without a journal.
    std::string keptNote() const;
    // What the flash says of itself (SFDP) against the table; with `partReport`, the ID,
    // the registers and the tables in hex before it.
    void printDescription(const InfoOutcome& outcome, bool partReport);
    void logMessage(const wxString& text) override;
    void setProgress(std::int32_t value) override;
    void setProgressRange(std::int32_t maximum) override;
    void phaseBegins(RunPhase phase) override;
    void yieldToUi() override;

    // kExitSuccess and the module's position, or the exit status after saying why not.
    int findModule(const Target& target, int& position);
    // No module, but channels FTDI's library could not read: says what is likely.
    int reportHeldChannels();
    // kExitSuccess, or the exit status of an image that cannot be used.
    int loadImage(const Target& target);
    // Bitstreams for another FPGA family are refused unless forced.
    int checkImagePart(const Target& target);
    // The module at the target's location whose serial it names, or the one the
    // serial alone names, refusing a serial several modules carry.
    int findListed(const Target& target, int& position);
    int findBySerial(const Target& target, int& position);
    // Whether a fresh list shows the module at that position as open in another program.
    bool listedAsHeld(int position);
    // A warning when kept bytes of a run that did not end wait for this module.
    void warnOfWaitingJournal(int position, const std::string& flashId);
    // kExitSuccess, or the exit status of a dump path that cannot be used.
    int prepareDump(const Target& target);
    // What an operation that could not take the module says: the exit status.
    int notOpened(const OpenFailure& why, int position);
    // What the command line watches an operation for: a journal waiting for its flash.
    OperationWatch watchOperation(int position);
    std::string protectionRefusal(const ProtectOutcome& outcome, const FlashPartInfo* forced);
    // Protect, unprotect or quad-enable: one line for what the registers now hold.
    int changeRegistersOf(const Target& target, RegisterChange change);
    int runStatus(std::uint32_t status);
    // A job's protection once the run verified: the exit status.
    int protectAfterRun(const Target& target, int position);
    // A protected unit of a job that protects: verified, and the whole flash protected
    // again, as the job leaves a unit; the exit status.
    int verifyProtectedUnit(const Target& target, int position);
    // The line of a run whose module stopped answering: where, why, and what the
    // flash now holds.
    std::string stoppedAnswering(const std::string& why) const;
    // What the flash holds after a run that failed at `step`, and where the bytes it
    // keeps wait when they are not back in place.
    std::string flashAfter(RunStep step, bool moduleLost) const;
    // What a run stopped by a signal ends with: the message and 128 + its number.
    int interrupted();
    void failure(const std::string& text);

    vornaConfig programmer{*this};
    std::string label;
    std::string programmedSerial;
    bool quiet = false;
    bool held = false;
    bool moduleFound = false;
    bool protectionFailed = false;
    bool verifiedProtected = false;
    bool writingBegan = false;
    std::vector<std::uint8_t> unitFieldRead;
    // The phase clock of a Program run.
    void endPhase();
    PhaseTimes phases;
    std::chrono::steady_clock::time_point runStarted;
    std::chrono::steady_clock::time_point phaseStarted;
    double* phaseTime = nullptr;  // the phase under way's share of `phases`
    std::optional<std::uint32_t> programmedLocation;
    ProgressSink* board = nullptr;
    std::size_t boardSlot = 0;
    ProgressLine progress;
    std::string nextPhase = "work";
    bool quietProgress = false;
};
