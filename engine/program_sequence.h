// One Program run on one module: open it, hold the FPGA off the flash, check the
// flash (its status, its part, its size, its protection), keep the bytes the run must
// not lose, erase and write the image, verify it, and release the module whatever
// happened. The plain and the fast run differ only in how they write (WriteStrategy).
// The run works on a copy of the image: the bytes it keeps go behind it there, and
// the image itself is never changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/boot_check.h"
#include "engine/boot_safe_order.h"
#include "engine/erase_test.h"
#include "engine/image.h"
#include "engine/kept_bytes.h"
#include "engine/module.h"
#include "engine/outcomes.h"
#include "engine/programmer_hooks.h"
#include "engine/read_back_dump.h"

// How a Program run takes failures. The window's run goes through every step
// whatever failed; a scripted run may stop at the first failed step, refuse before
// erasing a flash whose block protection covers the image, and keep the bytes after
// the image in its last sector, which the erase would take with it.
struct RunPolicy {
    bool stopAtFirstFailure = false;
    bool refuseProtected = false;
    bool keepNeighbours = false;
    bool anyDevice = false;      // a bitstream for a device other than a Kintex-7 too
    bool setQuadEnable = false;  // the part's quad enable bit set where an x4 bitstream needs it
    std::vector<std::string> acceptedParts;  // the parts a job takes, by name; empty: any the table knows
    // A flash the table does not know is programmed on its own SFDP description,
    // after a test of its erase; its registers are never written.
    bool describedPart = false;
};

// Whether a Program run of `length` bytes at `address` erases any byte of the range:
// it erases the image's sectors whole.
bool erasesInto(const ProtectedRange& range, std::uint32_t address, std::uint32_t length);

class ProgramSequence {
public:
    // What a run works with; each outlives it. A stop asked through `stopRequested`
    // ends the run once the current sector, page or chunk is done.
    struct Means {
        Module& module;
        const Image& image;
        ProgrammerHooks& hooks;
        KeptBytes& keeper;
        ReadBackDump& dump;
        const std::atomic<bool>& stopRequested;
    };
    // forcedPart: the part the flash is taken for whatever its ID says; null: the one
    // its ID names.
    ProgramSequence(const Means& means, const RunPolicy& policy, const FlashPartInfo* forcedPart);

    enum class Writing {
        Plain,  // every sector erased, then every page programmed
        Fast,   // commands gathered, a 30 MHz clock, each sector compared first and
                // only what differs written
    };
    // The whole run. `open` opens the module, strictly (one line for a channel that
    // cannot be opened) or the window's way (every step tried and said).
    using Opener = std::function<FT_STATUS(bool strict)>;
    std::uint32_t run(const Opener& open, Writing writing);
    // For a module opened and identified already: the image compared with the flash,
    // nothing written, the verdict said as "Verify ...", the module released.
    std::uint32_t verifyOnly();

    // The step the run stopped at under stopAtFirstFailure, or none.
    std::optional<RunStep> failedStep() const { return stoppedAt; }
    // The first step that failed, whether the run stopped there or went on.
    std::optional<RunStep> firstFailedStep() const { return firstFailed ? firstFailed : stoppedAt; }
    // Whether the run failed because the module stopped answering.
    bool moduleLost() const { return lost; }
    // What a verified run said the FPGA will configure; empty for an image without a
    // bitstream or a run that did not verify.
    const std::string& forecast() const { return forecastLine; }

    // The steps in which the plain and the fast run differ.
    class WriteStrategy {
    public:
        virtual ~WriteStrategy() = default;
        // Whether a channel that cannot be opened ends the run, whatever the policy.
        virtual bool needsOpenChannel() const = 0;
        // The bus as the writing wants it, once the module is open.
        virtual void setUpBus(ProgramSequence& run) = 0;
        // Erases and writes the image. A failed step the policy stops at sets
        // stoppedAt. readAlready: the whole image was read, equal, and nothing written.
        virtual std::uint32_t write(ProgramSequence& run, bool& readAlready) = 0;
    };

private:
    class PlainWrite;
    class FastWrite;
    static std::unique_ptr<WriteStrategy> fastWrite();

    std::uint32_t runSteps(const Opener& open, WriteStrategy& strategy);
    std::uint32_t eraseFlash();
    std::uint32_t programFlash();
    // Every page but the sync words.
    std::uint32_t programPages();
    // The image's sectors that hold data, by offset.
    std::vector<std::uint32_t> dataSectors() const;
    // "0x000000-0x01ffff and 0x030000-0x03ffff": sectors by offset, as flash ranges.
    wxString sectorRanges(std::vector<std::uint32_t> offsets) const;
    // The image's sync words (those `needed` takes; all without it), each a page
    // program of its own: a run's last writes.
    FT_STATUS writeSyncWords(const std::function<bool(std::uint32_t syncAt)>& needed = {});
    // Four bytes at `address`, split where they cross a page.
    FT_STATUS programWord(const std::uint8_t* word, std::uint32_t address);
    // Before the first erase of a bitstream image: each sync word the first bytes of a
    // sector about to be erased hold now is programmed to 0, so an erase cut short
    // never leaves an old header in front of a half-erased bitstream.
    FT_STATUS disarmOldHeaders(const std::vector<std::uint32_t>& sectors);
    // The flash addresses of the sync words disarmOldHeaders would program to 0 in those
    // sectors (offsets in the image), read now.
    FT_STATUS oldSyncWords(const std::vector<std::uint32_t>& sectors, std::vector<std::uint32_t>& found);
    // The sectors (offsets in the image) the kept bytes lie in.
    std::vector<std::uint32_t> keptSectors() const;
    static constexpr std::uint32_t kOldHeaderProbe = BootSafeOrder::kOldHeaderProbe;
    // What a run stopped before its sync words adds to its last line; empty without any.
    wxString syncWordsNote() const;
    // Under stopAtFirstFailure: a failed step ends the run here, named.
    bool stopsAt(FT_STATUS status, RunStep step);
    FT_STATUS reportStopped();

    // What a run does before it erases: the protection check and the bytes to keep.
    FT_STATUS prepareErase();
    // The status read a protection check rests on, after any operation an earlier
    // process left running; a status that cannot be read, or reads 0xff, refuses.
    FT_STATUS readStatusBeforeErase(std::uint8_t& status);
    // Reads the flash's ID and finds its part: the first step of every run's preparation.
    FT_STATUS identifyPart();
    // A flash the table does not know: refused, or under describedPart taken as its SFDP says.
    FT_STATUS takeDescribedPart(const std::uint8_t* id, const wxString& shown);
    // A part the policy's job does not take is refused.
    FT_STATUS refuseIfNotTaken(const FlashPartInfo& flashPart, const wxString& shown);
    FT_STATUS refuseIfTooLarge();
    // A part known only by its SFDP: refused with any block-protect bit set (its
    // protection is never changed), then its erase tried on the image's last sector.
    FT_STATUS refuseIfDescribedProtected();
    FT_STATUS testDescribedErase();
    // Where that test erases: the image's first and last sectors (none but for a
    // described part).
    std::vector<EraseTestPlace> eraseTestPlaces() const;
    bool describedOnly() const;
    // Whether the run tries the part's erase first: a part known by its SFDP alone, or
    // one forced on a flash whose ID the table does not have.
    bool testsErase() const { return describedOnly() || takenAsForced; }
    FT_STATUS refuseIfProtected(std::uint8_t status);
    // What the FPGA needs of the flash the run leaves, before anything is erased.
    FT_STATUS checkBoot();
    // Under keepNeighbours: the bytes after the image in its last sector are read
    // into the copy behind the image, so the run writes them back after the erase
    // and verifies them with the image.
    FT_STATUS keepSectorTail();
    // The same for the bytes inside the image an Intel HEX file does not place, in
    // the sectors the run erases.
    FT_STATUS keepGaps();
    // For a described part's erase test: every sector around the tried ones that the
    // run does not erase and that holds data is read and kept, so that an erase that
    // takes more than it says loses nothing, whatever ends the run.
    FT_STATUS keepTestNeighbours();
    // The image's sectors the run erases, as flash addresses.
    std::vector<std::uint32_t> sectorsTheRunErases() const;
    // Kept bytes between the file's pieces that hold a sync word would put an old
    // header back in front of new data: refused, unless its whole stream lies in them.
    FT_STATUS refuseOldHeadersKept();
    // The journal of the bytes to keep, saved before the first erase.
    FT_STATUS saveKeptBytes();
    // --quad-enable's write, where the boot check found the bit clear.
    FT_STATUS setQuadEnableIfAsked();
    // Reads the flash's bytes at the image's offset into the copy there.
    FT_STATUS readBytesToKeep(std::uint32_t offset, std::uint32_t count);
    std::vector<KeptRange> keptRanges() const;

    // The end of a run: verify unless stopped, then release. readAlready: the run has
    // read the whole image back, equal, and written nothing since. verifying: no run
    // wrote it, and the verdict says "Verify" for "Programming".
    std::uint32_t verifyAndClose(bool readAlready = false, bool verifying = false);
    std::uint32_t finishFailedRun(std::uint32_t status);
    std::uint32_t verifyImage(bool readAlready, bool verifying);
    // The read-back, or the run's own read when readAlready, compared with the copy.
    std::uint32_t compareWithFlash(bool readAlready, bool verifying, bool dumping);
    // Reads back what the run compares: every sector holding data, or, for a dump,
    // the whole span.
    FT_STATUS readBack(std::uint8_t* buffer, bool wholeSpan);
    FT_STATUS readData(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count, bool reportProgress);
    void log(const wxString& text) { hooks.logMessage(text); }
    // The copy the run works on, taken from the image; false, said, without the memory.
    bool copyImage();
    std::uint32_t length() const { return static_cast<std::uint32_t>(bytes.size()); }

    Module& module;
    FlashPart& part;
    SpiBus& bus;
    const Image& image;
    ProgrammerHooks& hooks;
    KeptBytes& keeper;
    ReadBackDump& dump;
    const std::atomic<bool>& stopRequested;
    const RunPolicy policy;
    const FlashPartInfo* const forcedPart;

    // The image, and behind it the bytes the run keeps after it; the file's gaps the
    // run keeps are filled in with the flash's bytes.
    std::vector<std::uint8_t> bytes;
    std::uint32_t keptTail = 0;
    // The bytes the run keeps, by their offset in the copy (the tail, a file's gaps).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keptParts;
    // The sectors kept around a described part's erase test, outside the image.
    std::vector<KeptRange> testNeighbours;
    // The sectors its erase test erased, as flash addresses.
    std::vector<std::uint32_t> testedSectors;
    // Sectors around the test whose bits an erase cut short left weak: neither kept nor counted.
    std::vector<std::uint32_t> weakNeighbours;
    // The flash was taken for a part forced on an ID the table does not have.
    bool takenAsForced = false;
    std::optional<RunStep> stoppedAt;
    std::optional<RunStep> firstFailed;  // a step that failed in a run that went on
    bool lost = false;
    std::string forecastLine;
    std::optional<BootCheck> bootCheck;  // once the part is known
    const BootSafeOrder bootSafe;
};
