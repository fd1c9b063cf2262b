// vornaConfig: the flash programmer, the window's face. It lists modules (DeviceList),
// reaches one (Module), loads an image (Image) and runs erase, program and verify,
// keeping the bytes a run must not lose (KeptBytes). It reports through the hooks a
// front end implements (ProgrammerHooks).
#pragma once

#include <wx/string.h>

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "d2xx/cd2xx.h"
#include "engine/flash_part.h"
#include "engine/flash_parts.h"
#include "engine/image.h"
#include "engine/image_formats.h"
#include "engine/kept_bytes.h"
#include "engine/kept_journal.h"
#include "engine/module.h"
#include "engine/device_list.h"
#include "engine/outcomes.h"
#include "engine/programmer_hooks.h"
#include "engine/replacing_file.h"
#include "engine/spi_bus.h"
#include "engine/system_file.h"


class vornaConfig {
public:
    // Reports to `hooks`, which must outlive the programmer; without: to no one.
    explicit vornaConfig(ProgrammerHooks& hooks);
    vornaConfig();
    ~vornaConfig();
    vornaConfig(const vornaConfig&) = delete;
    vornaConfig& operator=(const vornaConfig&) = delete;

    // A line for the front end's log; the binding's lines come here too.
    void logMessage(const wxString& text);

    // The module this programmer reaches, its own: binding, bus and flash.
    Module& link() { return moduleLink; }
    // The D2XX library its binding loads: the one chosen, else the platform's.
    std::uint32_t loadD2xxLibrary() { return d2xx.loadD2xxLibrary(); }
    void chooseLibrary(const std::string& file) { d2xx.chooseLibrary(file); }
    std::string libraryFile() const { return d2xx.libraryFile(); }

    // Device discovery: the device list read anew, each module found told to the hooks.
    std::uint32_t scanDevices();
    // The modules the last scan listed, by position, and the other channels it saw.
    const DeviceList& modules() const { return listed; }

    // A listed module's channel A, opened and set up as an SPI master; `failed` says
    // which of the two went wrong. Nothing is logged: the caller says it its way.
    using OpenStage = Module::OpenStage;
    FT_STATUS connectModule(int position, OpenStage& failed);
    // The same, each step tried whatever failed before it, each failure logged.
    FT_STATUS openDevice(int position);
    // The channel by D2XX index, and closing it: held writes go out first.
    FT_STATUS openByIndex(int d2xxIndex) { return moduleLink.openByIndex(d2xxIndex); }
    void closeDevice() { moduleLink.close(); }

    // Reads the flash with progress against the loaded image's length; a stop request
    // ends it after the current chunk.
    FT_STATUS readFlash(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count);

    // The image: a raw binary, a Xilinx bitstream (its configuration data) or Intel
    // HEX (the bytes it places), told apart by content; where it goes, and what the
    // file says (Image).
    std::uint32_t loadImageFile(const wchar_t* path) { return currentImage.loadFile(path); }
    Image& image() { return currentImage; }
    const Image& image() const { return currentImage; }

    // Erase, program, verify, and the whole Program run on one listed module.
    std::uint32_t eraseFlash(std::uint32_t length);
    std::uint32_t programFlash();
    std::uint32_t verifyFlash();
    std::uint32_t programModule(int position);
    // The same result as programModule in far fewer USB transactions: commands are
    // gathered, the SPI clock runs at 30 MHz, and sectors that already hold the image
    // are left alone.
    std::uint32_t programModuleFast(int position);
    // The end of a Program run: verify unless stopped, then releaseModule. readAlready:
    // the run has read the whole image back, equal, and written nothing since.
    // verifyOnly: no run wrote it, and the verdict says "Verify" for "Programming".
    std::uint32_t verifyAndClose(bool readAlready = false, bool verifyOnly = false);
    // The end of every use of an open module: a command left half sent is dropped by
    // the flash (and its write enable cleared), chip select high, control line low,
    // channel closed.
    FT_STATUS releaseModule() { return moduleLink.release(); }
    // Non-zero, with one line saying why, when a Program run must not start.
    std::uint32_t checkProgrammable(int position);

    // Asks a running erase, program or read-back to stop once the current sector,
    // page or chunk is done; the run then drives the control line low and closes.
    // Safe from a signal handler and from another thread. A request made before a
    // run opens the module stops that run before anything is erased; each Program
    // run takes the request with it when it ends, so the next one starts afresh.
    void requestStop() { stopRequested.store(true); }
    // Whether a stop was asked, the front end given its chance to ask first.
    bool stopAsked();


    // How a Program run takes failures. The window's run goes through every step
    // whatever failed; a scripted run may stop at the first failed step, refuse
    // before erasing a flash whose block protection covers the image, and keep the
    // bytes after the image in its last sector, which the erase would take with it.
    struct RunPolicy {
        bool stopAtFirstFailure = false;
        bool refuseProtected = false;
        bool keepNeighbours = false;
    };
    void setRunPolicy(const RunPolicy& newPolicy) { policy = newPolicy; }
    // The step a run stopped at under stopAtFirstFailure, or none.
    std::optional<RunStep> failedStep() const { return stoppedAt; }
    // Whether the last run failed because the module stopped answering: unplugged,
    // or without power. The host cannot tell the two apart.
    bool moduleStoppedAnswering() const { return moduleLost; }
    // For a use of an open module outside a run: whether it still answers.
    bool moduleAnswers() { return moduleLink.answers(); }

    // The read-back dump: a file name, or empty for none. The window's is Out.bin in
    // the current folder, emptied at the start of each verification; a dump that
    // replaces its file goes through a temporary file and a rename instead, so it is
    // written whole or not at all. Never written over the loaded image file.
    void setDump(const std::string& path, bool replaceWhole) {
        dumpPath = path;
        dumpReplaces = replaceWhole;
        dumpOutput.reset();
    }
    // For a dump that replaces its file, before anything is touched: empty when the
    // path can take it, else why not. A stream (a FIFO) is opened now and kept.
    std::string claimDump();
    // Whether the last verification's dump that replaces its file could not be written.
    bool dumpWasLost() const { return dumpLost; }

    // The flash part a run takes the module's flash for, whatever its ID says; none:
    // the part its ID names, and a run refuses an ID the table does not have.
    void forcePart(const FlashPartInfo* part) { forcedPart = part; }
    // The part the last run's probe found (or was told), or null.
    const FlashPartInfo* identifiedPart() const { return moduleLink.identifiedPart(); }
    // The journal holding bytes the last run kept and could not put back; empty when
    // none waits.
    std::string pendingJournal() const { return keeper.pending(); }
    // A journal of kept bytes waiting for the listed module with that flash (its
    // identification as identification() gives it), for a use that writes nothing;
    // empty when none does.
    std::string journalWaiting(int position, const std::string& flashId) const;
    // The identification the last run's probe read ("20 ba 18 10 00 00"), or "" when
    // none was read.
    const std::string& identification() const { return moduleLink.identification(); }
    // For a use of an open module outside a run (read, verify): reads the flash's ID
    // and takes it for its part (null: one the table does not know); commands then
    // take the part's address bytes. A flash that does not answer is said in a line
    // ending `nothingDone` and gives kStatusNoAnswer.
    FT_STATUS probePart(const char* nothingDone);
    // The flash's size: the identified part's, else the 16 MiB three address bytes reach.
    std::uint32_t flashSize() const {
        return identifiedPart() != nullptr ? identifiedPart()->size : kFlashSize;
    }
    // Once the part is known: FT_OK when the image fits its flash, else a line saying
    // it does not and kStatusImageTooLarge.
    FT_STATUS refuseIfTooLarge();

    // Whether a Program run of `length` bytes at `address` erases any byte of the
    // range: it erases the image's sectors whole.
    static bool erasesInto(const ProtectedRange& range, std::uint32_t address, std::uint32_t length);

protected:
    Module moduleLink;
    cd2xx& d2xx = moduleLink.binding();
    SpiBus& bus = moduleLink.bus();

    Image currentImage{[this](const wxString& text) { logMessage(text); }};
    DeviceList listed;
    std::atomic<bool> stopRequested{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets the stop request");
    RunPolicy policy;
    std::optional<RunStep> stoppedAt;
    bool moduleLost = false;
    std::string dumpPath = "Out.bin";
    bool dumpReplaces = false;
    std::unique_ptr<ReplacingFile> dumpOutput;  // claimed before the run
    bool dumpLost = false;

private:
    ProgrammerHooks& hooks;
    FlashPart& part = moduleLink.flash();
    FT_STATUS reportStopped();
    // Under stopAtFirstFailure: a failed step ends the run here, named.
    bool stopsAt(FT_STATUS status, RunStep step);
    // openDevice; strict, a channel that cannot be opened ends it with one line.
    FT_STATUS openForRun(int position, bool strict);
    // Reads the flash's ID and finds its part: the first step of every run's preparation.
    FT_STATUS identifyPart();
    // The status read a protection check rests on, after any operation an earlier
    // process left running; a status that cannot be read, or reads 0xff, refuses.
    FT_STATUS readStatusBeforeErase(std::uint8_t& status);
    FT_STATUS refuseIfProtected(std::uint8_t status);
    // Under keepNeighbours: the bytes after the image in its last sector are read
    // into the buffer behind the image, so the run writes them back after the erase
    // and verifies them with the image. The run takes them off again at its end.
    FT_STATUS keepSectorTail();
    // The same for the bytes inside the image an Intel HEX file does not place, in
    // the sectors the run erases.
    FT_STATUS keepGaps();
    // Reads back what the run compares: every sector holding data, or, for a dump,
    // the whole span.
    FT_STATUS readBack(std::uint8_t* buffer, bool wholeSpan);
    // " (...)" after a stop's line when sectors were left alone, else "".
    wxString leftAloneNote() const;
    // Reads the flash's bytes at the image's offset into the buffer there.
    FT_STATUS readBytesToKeep(std::uint32_t offset, std::uint32_t length);
    void forgetKeptBytes();
    // The protection check and the bytes to keep: what a run does before it erases.
    FT_STATUS prepareErase();
    std::uint32_t keptBytes = 0;

    // The bytes a run keeps, by their offset in the image (the tail, a file's gaps), and
    // what keeps them while they are at risk.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keptParts;
    std::vector<KeptRange> keptRanges() const;
    KeptBytes keeper{moduleLink, [this](const wxString& text) { logMessage(text); }};
    // The module a run works on names the journal of the bytes it keeps.
    void chooseKeptModule(int position);
    const FlashPartInfo* forcedPart = nullptr;
    std::uint32_t finishFailedRun(std::uint32_t status);

    // The steps in which the plain and the fast Program run differ. The sequence
    // around them (open, control line, protection check, bytes to keep, verify,
    // release) is one: runProgram.
    class WriteStrategy {
    public:
        virtual ~WriteStrategy() = default;
        // Whether a channel that cannot be opened ends the run, whatever the policy.
        virtual bool needsOpenChannel() const = 0;
        // The bus as the writing wants it, once the module is open.
        virtual void setUpBus(vornaConfig& run) = 0;
        // Erases and writes the image. A failed step the policy stops at sets
        // stoppedAt. readAlready: the whole image was read, equal, and nothing written.
        virtual std::uint32_t write(vornaConfig& run, bool& readAlready) = 0;
    };
    class PlainWrite;  // every sector erased, then every page programmed
    class FastWrite;   // each sector compared first, only what differs written
    // The checks, a stop asked before the open, the sequence, and the stop request
    // dropped at the end whatever way the run ends.
    std::uint32_t runProgram(int position, WriteStrategy& strategy);
    std::uint32_t runSequence(int position, WriteStrategy& strategy);
    void writeDump(const std::uint8_t* bytes);
    std::uint32_t verifyImage(bool readAlready, bool verifyOnly);
    FT_STATUS readData(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count,
                       bool reportProgress);
};
