// The Program run's sequence, its plain writing, and the checks before an erase.
#include "engine/program_sequence.h"

#include "engine/erase_test.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "engine/flash_codes.h"
#include "engine/shown_text.h"

namespace {

// "0x000000-0x01ffff and 0x030000-0x03ffff": sectors by flash address.
wxString flashRanges(std::vector<std::uint32_t> sectors) {
    std::sort(sectors.begin(), sectors.end());
    wxString text;
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t last = i;
        while (last + 1 < sectors.size() && sectors[last + 1] == sectors[last] + kSectorSize) ++last;
        if (!text.empty()) text += " and ";
        text += wxString::Format("0x%06x-0x%06x", sectors[i], sectors[last] + kSectorSize - 1);
        i = last + 1;
    }
    return text;
}

constexpr std::uint8_t kReadBackFill = 0xAA;
using flash::kNoFlashAnswer;
constexpr const char* kWrittenNotVerified =
    "The whole image was written, but the read-back was stopped: the flash is not verified...";

// How many bytes of the sectors holding data differ between the run's copy of the
// image and what was read back, and where the first of them is.
std::uint32_t countDifferences(const Image& image, const std::vector<std::uint8_t>& bytes,
                               const std::uint8_t* readBack, std::uint32_t& first) {
    const auto length = static_cast<std::uint32_t>(bytes.size());
    std::uint32_t differing = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        if (i % kSectorSize == 0 && !image.sectorHoldsData(i)) {
            i += kSectorSize - 1;
            continue;
        }
        if (bytes[i] != readBack[i] && differing++ == 0) first = i;
    }
    return differing;
}

}  // namespace

bool erasesInto(const ProtectedRange& range, std::uint32_t address, std::uint32_t length) {
    if (range.size == 0 || length == 0) return false;
    const std::uint64_t first = address / kSectorSize * std::uint64_t{kSectorSize};
    const std::uint64_t end = (std::uint64_t{address} + length + kSectorSize - 1) / kSectorSize * kSectorSize;
    return range.first < end && first < std::uint64_t{range.first} + range.size;
}

ProgramSequence::ProgramSequence(const Means& means, const RunPolicy& runPolicy, const FlashPartInfo* forced)
    : module(means.module),
      part(means.module.flash()),
      bus(means.module.bus()),
      image(means.image),
      hooks(means.hooks),
      keeper(means.keeper),
      dump(means.dump),
      stopRequested(means.stopRequested),
      policy(runPolicy),
      forcedPart(forced),
      bootSafe(means.image.bitstreams(), kSectorSize) {}

bool ProgramSequence::copyImage() {
    try {
        bytes.reserve(std::size_t{image.length()} + kSectorSize);
        bytes.assign(image.bytes(), image.bytes() + image.length());
    } catch (const std::bad_alloc&) {
        log("Unable to allocate memory for a copy of the image...");
        return false;
    }
    return true;
}

class ProgramSequence::PlainWrite final : public ProgramSequence::WriteStrategy {
public:
    // The window's run goes on past a failed open, each later step saying what failed.
    bool needsOpenChannel() const override { return false; }
    void setUpBus(ProgramSequence&) override {}
    std::uint32_t write(ProgramSequence& run, bool&) override {
        std::uint32_t status = FT_OK;
        if (!run.stopRequested) status = run.eraseFlash();
        if (run.stopsAt(status, RunStep::Erase)) return status;
        if (!run.stopRequested) {
            run.bus.pulseChipSelect();
            status = run.programFlash();
        }
        run.stopsAt(status, RunStep::Program);
        return status;
    }
};

std::uint32_t ProgramSequence::run(const Opener& open, Writing writing) {
    if (!copyImage()) return FT_INSUFFICIENT_RESOURCES;
    if (writing == Writing::Fast) return runSteps(open, *fastWrite());
    PlainWrite plain;
    return runSteps(open, plain);
}

std::uint32_t ProgramSequence::verifyOnly() {
    if (!copyImage()) {
        module.release();
        return FT_INSUFFICIENT_RESOURCES;
    }
    const FT_STATUS fits = refuseIfTooLarge();
    if (fits != FT_OK) {
        module.release();
        return fits;
    }
    return verifyAndClose(false, true);
}

std::uint32_t ProgramSequence::runSteps(const Opener& open, WriteStrategy& strategy) {
    // Unless the policy or the strategy stops at the first failure, every step runs
    // whatever the ones before returned and reports its own failures; a stop request
    // skips the rest.
    const bool strict = strategy.needsOpenChannel() || policy.stopAtFirstFailure;
    const FT_STATUS opened = open(strict);
    if (opened != FT_OK && !firstFailed) firstFailed = RunStep::Open;
    if (opened != FT_OK && strict) {
        module.close();
        stoppedAt = RunStep::Open;
        return opened;
    }
    strategy.setUpBus(*this);
    bus.controlPinHigh();
    bus.pulseChipSelect();
    const FT_STATUS prepared = prepareErase();
    if (prepared != FT_OK) return finishFailedRun(prepared);
    // A stop asked while the run read and saved what it keeps comes before any erase.
    hooks.yieldToUi();
    if (stopRequested) {  // before the first erase
        log(testedSectors.empty() ? wxString("Stopped on request before anything was erased...")
                                  : "Stopped on request: the erase test erased " + flashRanges(testedSectors) +
                                        ", the data that was there is gone; nothing else was erased...");
        return verifyAndClose();
    }
    bool readAlready = false;
    const std::uint32_t written = strategy.write(*this, readAlready);
    if (stoppedAt) return finishFailedRun(written);
    // A stop that came once every byte was written leaves no read-back.
    if (written == FT_OK && stopRequested) log(kWrittenNotVerified);
    return verifyAndClose(readAlready);
}

std::uint32_t ProgramSequence::eraseFlash() {
    log("Erasing flash sectors...");
    hooks.phaseBegins(RunPhase::Erase);
    const std::uint32_t length = this->length();
    hooks.setProgressRange(static_cast<std::int32_t>(length));
    // Exactly the sectors the image occupies, none after it; a sync word's first.
    const std::vector<std::uint32_t> sectors = bootSafe.order(dataSectors());
    if (const FT_STATUS status = disarmOldHeaders(sectors); status != FT_OK) return status;
    std::vector<std::uint32_t> erased;
    for (const std::uint32_t offset : sectors) {
        const FT_STATUS status = part.eraseSector(image.address() + offset);
        if (status != FT_OK) return status;
        erased.push_back(offset);
        hooks.setProgress(static_cast<std::int32_t>(std::min<std::uint64_t>(erased.size() * kSectorSize, length)));
        if (stopRequested) {
            // What was there before is gone: say where.
            log("Erased so far: " + sectorRanges(erased) + image.leftAloneNote() + ", the data that was there is gone...");
            return reportStopped();
        }
    }
    return FT_OK;
}

std::vector<std::uint32_t> ProgramSequence::dataSectors() const {
    std::vector<std::uint32_t> sectors;
    for (std::uint32_t offset = 0; offset < length(); offset += kSectorSize) {
        if (image.sectorHoldsData(offset)) sectors.push_back(offset);
    }
    return sectors;
}

wxString ProgramSequence::sectorRanges(std::vector<std::uint32_t> offsets) const {
    for (std::uint32_t& offset : offsets) offset += image.address();
    return flashRanges(offsets);
}

FT_STATUS ProgramSequence::writeSyncWords(const std::function<bool(std::uint32_t)>& needed) {
    for (const std::uint32_t at : bootSafe.syncWordsLastFirst()) {
        if (needed && !needed(at)) continue;
        if (const FT_STATUS status = programWord(image.bytes() + at, image.address() + at); status != FT_OK) return status;
    }
    return FT_OK;
}

FT_STATUS ProgramSequence::programWord(const std::uint8_t* word, std::uint32_t address) {
    // A page program wraps inside its page: a word across a page boundary takes two.
    const std::uint32_t inFirstPage = std::min(BootSafeOrder::kSyncWordBytes, kPageSize - address % kPageSize);
    FT_STATUS status = part.pageProgram(word, address, inFirstPage);
    if (status == FT_OK && inFirstPage < BootSafeOrder::kSyncWordBytes) {
        status = part.pageProgram(word + inFirstPage, address + inFirstPage, BootSafeOrder::kSyncWordBytes - inFirstPage);
    }
    if (status != FT_OK) log("pageProgram failed...");
    return status;
}

FT_STATUS ProgramSequence::oldSyncWords(const std::vector<std::uint32_t>& sectors, std::vector<std::uint32_t>& found) {
    if (image.bitstreams().empty()) return FT_OK;
    // Three bytes more: a sync word that starts in the probe is found whole.
    std::vector<std::uint8_t> start(kOldHeaderProbe + BootSafeOrder::kSyncWordBytes - 1);
    for (const std::uint32_t sector : sectors) {
        const std::uint32_t address = image.address() + sector;
        if (const FT_STATUS status = readData(start.data(), address, static_cast<std::uint32_t>(start.size()), false);
            status != FT_OK) {
            log("Unable to read from flash device...");
            return status;
        }
        for (const std::uint32_t at : BootSafeOrder::syncWordsIn(start)) found.push_back(address + at);
    }
    return FT_OK;
}

FT_STATUS ProgramSequence::disarmOldHeaders(const std::vector<std::uint32_t>& sectors) {
    std::vector<std::uint32_t> words;
    if (const FT_STATUS status = oldSyncWords(sectors, words); status != FT_OK) return status;
    const std::uint8_t zeros[BootSafeOrder::kSyncWordBytes] = {};
    for (const std::uint32_t address : words) {
        if (const FT_STATUS status = programWord(zeros, address); status != FT_OK) return status;
    }
    return FT_OK;
}

std::vector<std::uint32_t> ProgramSequence::keptSectors() const {
    std::vector<std::uint32_t> sectors;
    for (const auto& [offset, count] : keptParts) {
        for (std::uint32_t sector = offset / kSectorSize * kSectorSize; sector < offset + count; sector += kSectorSize) {
            if (std::find(sectors.begin(), sectors.end(), sector) == sectors.end()) sectors.push_back(sector);
        }
    }
    return sectors;
}

std::uint32_t ProgramSequence::programFlash() {
    // The sync words go last, each on its own; whatever ends the first pass, the copy
    // gets them back for the verification.
    bootSafe.erase(bytes);
    const std::uint32_t status = programPages();
    bootSafe.restore(bytes, image.bytes());
    return status == FT_OK ? writeSyncWords() : status;
}

std::uint32_t ProgramSequence::programPages() {
    std::uint32_t remaining = length();
    const std::uint8_t* source = bytes.data();
    log("Programming flash...");
    hooks.phaseBegins(RunPhase::Program);
    hooks.setProgressRange(static_cast<std::int32_t>(length()));
    // The image's sectors were erased whole: what is not written yet is blank, but
    // for the bytes kept after the image, which go back before the run ends.
    const std::uint32_t imageEnd = image.address() + image.length();
    const std::uint32_t erasedEnd = keptTail > 0 ? imageEnd : imageEnd + Image::sectorTailAfter(image.address(), image.length());
    for (std::uint32_t address = image.address(); remaining > 0;) {
        const std::uint32_t count = std::min(remaining, kPageSize);
        const bool holdsData = image.sectorHoldsData(address - image.address());  // else not erased, not written
        const FT_STATUS status = holdsData ? part.pageProgram(source, address, count) : FT_OK;
        remaining -= count;
        address += count;
        source += count;
        if (status != FT_OK) {
            log("pageProgram failed...");
            return status;
        }
        if (!holdsData) continue;
        hooks.setProgress(static_cast<std::int32_t>(length() - remaining));
        hooks.yieldToUi();
        if (stopRequested && address < imageEnd) {
            log(wxString::Format("Written so far: 0x%06x-0x%06x; erased and not written: 0x%06x-0x%06x%s%s...",
                                 image.address(), address - 1, address, erasedEnd - 1, image.leftAloneNote(),
                                 syncWordsNote()));
            return reportStopped();
        }
    }
    return FT_OK;
}

wxString ProgramSequence::syncWordsNote() const {
    return image.bitstreams().empty() ? wxString()
                                      : wxString("; no sync word is written yet, so the FPGA finds no bitstream there");
}

std::uint32_t ProgramSequence::verifyImage(bool readAlready, bool verifying) {
    const bool dumping = dump.begin(image, [this](const wxString& text) { log(text); });
    return compareWithFlash(readAlready, verifying, dumping);
}

std::uint32_t ProgramSequence::compareWithFlash(bool readAlready, bool verifying, bool dumping) {
    if (length() == 0) {
        log("Bit file not loaded ?");
        return kStatusNoImage;
    }
    log("Verifying image...");
    hooks.phaseBegins(RunPhase::Verify);
    std::unique_ptr<std::uint8_t[]> readBack(new (std::nothrow) std::uint8_t[length()]);
    if (!readBack) {
        log("Unable to allocate memory for read buffer...");
        return FT_INSUFFICIENT_RESOURCES;
    }
    if (readAlready) {
        // Every byte was read in this run and equalled the image, and nothing was
        // written since: that read is the read-back.
        std::copy(bytes.begin(), bytes.end(), readBack.get());
        log("The whole image was read while comparing sectors, and nothing was written since...");
        hooks.setProgressRange(static_cast<std::int32_t>(length()));
        hooks.setProgress(static_cast<std::int32_t>(length()));
    } else {
        std::fill_n(readBack.get(), length(), kReadBackFill);
        const FT_STATUS status = this->readBack(readBack.get(), dumping);
        if (status == kStatusStopped) {
            log(kWrittenNotVerified);
        } else if (status != FT_OK) {
            log("Unable to read from flash device...");
        }
        if (status != FT_OK) return status;
    }
    dump.save(readBack.get(), image.length(), [this] { return hooks.yieldToUi(), stopRequested.load(); },
              [this](const wxString& text) { log(text); });
    // A verification alone compares what the file places: between an Intel HEX file's
    // records the flash holds whatever a run kept there.
    if (verifying) {
        for (const auto& [offset, count] : image.info().gaps) {
            std::copy_n(readBack.get() + offset, count, bytes.begin() + offset);
        }
    }
    std::uint32_t firstDifference = 0;
    const std::uint32_t differing = countDifferences(image, bytes, readBack.get(), firstDifference);
    if (differing == 0) {
        if (!verifying && bootCheck) {
            forecastLine = bootCheck->forecast(image, bytes);
            if (!forecastLine.empty()) log(forecastLine);
        }
        log(verifying ? "Verify completed..." : "Programming completed...");
        return FT_OK;
    }
    log(verifying ? "Verify failed..." : "Programming failed...");
    log(wxString::Format("First difference at address 0x%x, 0x%x bytes differ...", image.address() + firstDifference,
                         differing));
    return kStatusVerifyMismatch;
}

FT_STATUS ProgramSequence::readBack(std::uint8_t* buffer, bool wholeSpan) {
    hooks.setProgressRange(static_cast<std::int32_t>(length()));
    if (wholeSpan || image.sectorsWithoutData() == 0) return readData(buffer, image.address(), length(), true);
    // Runs of sectors holding data, each in one read.
    for (std::uint32_t from = 0; from < length();) {
        if (!image.sectorHoldsData(from)) {
            from += kSectorSize;
            continue;
        }
        std::uint32_t to = from;
        while (to < length() && image.sectorHoldsData(to)) to += kSectorSize;
        to = std::min(to, length());
        const FT_STATUS status = readData(buffer + from, image.address() + from, to - from, false);
        if (status != FT_OK) return status;
        hooks.setProgress(static_cast<std::int32_t>(to));
        if (stopRequested) return reportStopped();
        from = to;
    }
    return FT_OK;
}

FT_STATUS ProgramSequence::readData(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count,
                                    bool reportProgress) {
    if (!reportProgress) return part.read(buffer, address, count);
    const FT_STATUS status = part.read(buffer, address, count, [this, count](std::uint32_t done) {
        hooks.setProgress(static_cast<std::int32_t>(length() - (count - done)));
        hooks.yieldToUi();
        return !stopRequested;
    });
    return status == kStatusStopped ? reportStopped() : status;
}

FT_STATUS ProgramSequence::reportStopped() {
    log("Stopped on request...");
    return kStatusStopped;
}

bool ProgramSequence::stopsAt(FT_STATUS status, RunStep step) {
    if (status == FT_OK || status == kStatusStopped) return false;
    if (!firstFailed) firstFailed = step;
    if (!policy.stopAtFirstFailure) return false;
    stoppedAt = step;
    return true;
}

FT_STATUS ProgramSequence::readStatusBeforeErase(std::uint8_t& status) {
    FT_STATUS read = part.readStatus(status);
    if (read == FT_OK) read = part.waitOutEarlierOperation(status);
    if (read == kStatusStopped) return read;  // the wait said so
    if (read != FT_OK) {
        // Without the status register, nothing says where the flash is protected.
        log("The flash's status register could not be read, so its write protection is unknown: "
            "nothing was erased...");
        return read;
    }
    if (status == kNoFlashAnswer) {
        log("The flash does not answer (its status reads 0xff): nothing was erased...");
        return kStatusNoAnswer;
    }
    return FT_OK;
}

FT_STATUS ProgramSequence::identifyPart() {
    std::uint8_t id[kPartProbeBytes] = {};
    const FT_STATUS answered = module.readIdentification(id);
    if (answered != FT_OK) {
        log("The flash's identification could not be read: nothing was erased...");
        return answered;
    }
    const PartChoice choice = Module::choosePart(id, forcedPart);
    wxString shown = wxString::Format("%02x %02x %02x", id[0], id[1], id[2]);
    if (choice.known == nullptr && jedecIdInTable(id)) shown += wxString::Format(" %02x %02x %02x", id[3], id[4], id[5]);
    if (choice.verdict == PartChoice::Verdict::NoFlash) {
        log("No flash answers (its ID reads " + shown + "): nothing was erased...");
        return kStatusNoAnswer;
    }
    if (const FT_STATUS read = module.readDescription(id); read != FT_OK) {
        log("The flash's SFDP could not be read: nothing was erased...");
        return read;
    }
    switch (choice.verdict) {
        case PartChoice::Verdict::Differs:
            log(wxString::Format("The flash answers ID %s, a %s, not a %s: a part is forced only on a flash this "
                                 "tool does not know, nothing was erased...",
                                 shown, choice.known->name, forcedPart->name));
            return kStatusPartDiffers;
        case PartChoice::Verdict::Unknown: return takeDescribedPart(id, shown);
        case PartChoice::Verdict::Forced:
            log(wxString::Format("The flash answers ID %s; it is taken for a %s, as asked...", shown, forcedPart->name));
            takenAsForced = true;
            break;
        case PartChoice::Verdict::Known:
        case PartChoice::Verdict::NoFlash: break;
    }
    module.takeFor(choice.part);
    if (const wxString refusal = module.disagreement("nothing was erased"); !refusal.empty()) {
        log(refusal);
        return kStatusPartDisagrees;
    }
    if (!choice.part->programmable()) {
        log(wxString::Format("The flash is a %s (ID %s), whose sectors are %u KiB: this tool erases and compares "
                             "64 KiB sectors, and would erase bytes it must keep with each one, so it does not "
                             "program this part: nothing was erased...",
                             choice.part->name, shown, choice.part->sectorSize >> 10));
        return kStatusLargeSectors;
    }
    return refuseIfNotTaken(*choice.part, shown);
}

FT_STATUS ProgramSequence::takeDescribedPart(const std::uint8_t* id, const wxString& shown) {
    module.takeFor(nullptr);
    if (!policy.describedPart) {
        log(wxString::Format("The flash answers ID %s, a part this tool does not know (it knows %s): "
                             "nothing was erased...",
                             shown, wxString::FromUTF8(partNames())));
        return kStatusUnknownPart;
    }
    std::string why;
    if (!module.takeDescribed(id, why)) {
        log(wxString::Format("The flash answers ID %s, a part this tool does not know, and its own description "
                             "cannot be used: %s; nothing was erased...",
                             shown, wxString::FromUTF8(why)));
        return kStatusUnknownPart;
    }
    log(wxString::Format("The flash answers ID %s, a part this tool does not know: it is taken as its SFDP "
                         "describes it (%u MiB, 64 KiB erase 0x%02x, %d address bytes), as asked...",
                         shown, mebibytes(module.flashSize()), module.identifiedPart()->sectorEraseCode,
                         module.identifiedPart()->addressBytes));
    return refuseIfNotTaken(*module.identifiedPart(), shown);
}

FT_STATUS ProgramSequence::refuseIfNotTaken(const FlashPartInfo& flashPart, const wxString& shown) {
    const std::vector<std::string>& taken = policy.acceptedParts;
    if (taken.empty() || std::find(taken.begin(), taken.end(), flashPart.name) != taken.end()) return FT_OK;
    std::string names;
    for (const std::string& name : taken) names += (names.empty() ? "" : ", ") + name;
    log(wxString::Format("The flash is a %s (ID %s), which this job does not take (it takes %s): nothing was "
                         "erased...",
                         flashPart.name, shown, wxString::FromUTF8(names)));
    return kStatusPartNotTaken;
}

FT_STATUS ProgramSequence::refuseIfTooLarge() {
    const std::uint32_t size = module.flashSize();
    if (image.length() <= size && image.address() <= size - image.length()) return FT_OK;
    log(wxString::Format("The image (%u bytes) at 0x%x does not fit into the %u MiB flash of this module: "
                                "nothing was written...",
                                image.length(), image.address(), mebibytes(size)));
    return kStatusImageTooLarge;
}

FT_STATUS ProgramSequence::refuseIfProtected(std::uint8_t status) {
    std::uint8_t second = 0;
    const FlashPartInfo* flashPart = module.identifiedPart();
    if (const FT_STATUS read = part.readSecondRegister(flashPart->secondRegisterCode(), second); read != FT_OK) {
        log(wxString::Format("The flash's register 0x%02x could not be read, so its write protection is "
                                    "unknown: nothing was erased...",
                                    flashPart->secondRegisterCode()));
        return read;
    }
    const ProtectedRange range = flashPart->protectedRange(status, second);
    if (!erasesInto(range, image.address(), image.length())) return FT_OK;
    log(wxString::Format("The flash is write-protected at 0x%06x-0x%06x (status 0x%02x), where the image "
                                "goes: nothing was erased; 'vornaflash unprotect' lifts the protection...",
                                range.first, range.first + range.size - 1, status));
    return kStatusProtected;
}

FT_STATUS ProgramSequence::checkBoot() {
    bootCheck.emplace(part, *module.identifiedPart(), module.flashSize(), [this](const wxString& text) { log(text); });
    std::string refusal;
    const FT_STATUS status = bootCheck->check(image, {policy.anyDevice, policy.setQuadEnable}, refusal);
    if (status != FT_OK) log(refusal);
    return status;
}

FT_STATUS ProgramSequence::readBytesToKeep(std::uint32_t offset, std::uint32_t count) {
    const FT_STATUS status = readData(bytes.data() + offset, image.address() + offset, count, false);
    if (status != FT_OK) log("Unable to read the bytes to keep, " + keeper.nothingErased() + "...");
    return status;
}

FT_STATUS ProgramSequence::keepGaps() {
    if (!policy.keepNeighbours) return FT_OK;
    const std::uint32_t total = image.info().keptGapBytes(kSectorSize);
    if (total == 0) return FT_OK;
    log(wxString::Format("Keeping the %u bytes the file does not place, in the sectors it erases: read now, "
                                "written back after the erase...",
                                total));
    for (const auto& [offset, length] : image.info().gapsInBlocksWithData(kSectorSize)) {
        if (const FT_STATUS status = readBytesToKeep(offset, length); status != FT_OK) return status;
        keptParts.emplace_back(offset, length);
    }
    return FT_OK;
}

FT_STATUS ProgramSequence::refuseOldHeadersKept() {
    if (image.bitstreams().empty()) return FT_OK;
    constexpr std::uint32_t kReach = BootSafeOrder::kSyncWordBytes - 1;
    for (const auto& [offset, count] : keptParts) {
        // The bytes kept after the image's end come before nothing it writes.
        if (offset >= image.length()) continue;
        // A sync word reaching into the kept bytes from either side counts.
        const std::uint32_t from = offset >= kReach ? offset - kReach : 0;
        const std::uint32_t to = std::min<std::uint32_t>(offset + count + kReach, length());
        const std::vector<std::uint8_t> near(bytes.begin() + from, bytes.begin() + to);
        for (const std::uint32_t at : BootSafeOrder::syncWordsIn(near)) {
            const std::uint32_t syncAt = from + at;
            if (syncAt + BootSafeOrder::kSyncWordBytes <= offset || syncAt >= offset + count) continue;
            // Harmless while it runs on only through bytes kept or left alone: as far as
            // it reached, or its header says it reaches, and the packets after that.
            const Bitstream old = bitstreamAt(bytes.data(), length(), syncAt);
            const std::uint64_t end =
                old.complete ? old.end : std::max<std::uint64_t>(old.reach, old.end) + kOldHeaderProbe;
            const auto to = static_cast<std::uint32_t>(std::min<std::uint64_t>(end, image.length()));
            if (!image.info().placesDataIn(syncAt, to)) continue;
            wxString nothing = keeper.nothingErased();
            nothing[0] = wxToupper(nothing[0]);
            log(wxString::Format("The bytes this run keeps at 0x%06x-0x%06x (the file does not place them) hold a "
                                 "sync word at 0x%06x, the header of an old bitstream this run writes over: the FPGA "
                                 "would follow it into the new data. %s (let the file place those bytes, or start its "
                                 "bitstream where its sector starts)...",
                                 image.address() + offset, image.address() + offset + count - 1,
                                 image.address() + syncAt, nothing));
            return kStatusWouldNotBoot;
        }
    }
    return FT_OK;
}

std::vector<KeptRange> ProgramSequence::keptRanges() const {
    std::vector<KeptRange> ranges;
    for (const auto& [offset, length] : keptParts) {
        const std::uint8_t* from = bytes.data() + offset;
        ranges.push_back({image.address() + offset, std::vector<std::uint8_t>(from, from + length)});
    }
    ranges.insert(ranges.end(), testNeighbours.begin(), testNeighbours.end());
    return ranges;
}

std::vector<std::uint32_t> ProgramSequence::sectorsTheRunErases() const {
    std::vector<std::uint32_t> sectors;
    for (const std::uint32_t offset : dataSectors()) sectors.push_back(image.address() + offset);
    return sectors;
}

FT_STATUS ProgramSequence::keepTestNeighbours() {
    const std::vector<EraseTestPlace> places = eraseTestPlaces();
    if (places.empty()) return FT_OK;
    std::vector<std::uint32_t> sectors;
    for (const EraseTestPlace& place : places) {
        for (const std::uint32_t sector : sectorsAround(place)) {
            if (std::find(sectors.begin(), sectors.end(), sector) == sectors.end()) sectors.push_back(sector);
        }
    }
    std::sort(sectors.begin(), sectors.end());
    // Read several times: a sector whose bytes differ from one read to the next holds bits
    // an erase cut short left weak, and no copy of it could be written back.
    constexpr int kReads = 4;
    for (const std::uint32_t sector : sectors) {
        KeptRange kept{sector, std::vector<std::uint8_t>(kSectorSize)};
        std::vector<std::uint8_t> again(kSectorSize);
        bool weak = false;
        for (int n = 0; n < kReads; ++n) {
            std::uint8_t* into = n == 0 ? kept.bytes.data() : again.data();
            if (const FT_STATUS read = part.read(into, sector, kSectorSize); read != FT_OK) {
                log("Unable to read the sectors around the erase test, nothing was erased...");
                return read;
            }
            weak = weak || (n > 0 && again != kept.bytes);
        }
        const bool erased =
            std::all_of(kept.bytes.begin(), kept.bytes.end(), [](std::uint8_t b) { return b == flash::kErasedByte; });
        if (weak) {
            weakNeighbours.push_back(sector);
        } else if (!erased) {
            testNeighbours.push_back(std::move(kept));
        }
    }
    if (!weakNeighbours.empty()) {
        log(wxString::Format("The flash at %s holds bits an erase cut short left weak: the erase test does not count "
                             "them, nor can the run keep them...",
                             flashRanges(weakNeighbours)));
    }
    if (testNeighbours.empty()) return FT_OK;
    std::vector<std::uint32_t> offsets;
    for (const KeptRange& kept : testNeighbours) offsets.push_back(kept.address);
    log(wxString::Format("Keeping the %u sectors around the erase test that hold data and the run does not erase "
                         "(%s): read now, written back should the erase take them...",
                         static_cast<unsigned>(testNeighbours.size()), flashRanges(offsets)));
    return FT_OK;
}

FT_STATUS ProgramSequence::keepSectorTail() {
    const std::uint32_t count = policy.keepNeighbours ? Image::sectorTailAfter(image.address(), image.length()) : 0;
    if (count == 0) return FT_OK;
    const std::uint32_t from = image.address() + image.length();
    log(wxString::Format("Keeping the %u bytes after the image in its last sector (0x%06x-0x%06x): read now, "
                                "written back after the erase...",
                                count, from, from + count - 1));
    bytes.resize(std::size_t{image.length()} + count);
    const FT_STATUS status = readBytesToKeep(image.length(), count);
    if (status != FT_OK) return status;
    keptParts.emplace_back(image.length(), count);
    keptTail = count;
    return FT_OK;
}

FT_STATUS ProgramSequence::prepareErase() {
    // A busy flash does not answer its ID: its status, and any wait, come first.
    std::uint8_t flashStatus = 0;
    struct Step {
        std::function<FT_STATUS()> run;
        RunStep step;  // what a failure is said to have failed at
    };
    const Step steps[] = {
        {[&] { return policy.refuseProtected ? readStatusBeforeErase(flashStatus) : FT_OK; }, RunStep::ProtectionCheck},
        {[&] { return identifyPart(); }, RunStep::FlashIdentification},
        {[&] { return refuseIfTooLarge(); }, RunStep::SizeCheck},
        {[&] { return policy.refuseProtected ? refuseIfProtected(flashStatus) : FT_OK; }, RunStep::ProtectionCheck},
        {[&] { return refuseIfDescribedProtected(); }, RunStep::ProtectionCheck},
        {[&] { return checkBoot(); }, RunStep::BootCheck},
        // Kept bytes an earlier run left in a journal go back first: the bytes this run
        // keeps are then read from a flash that holds them whole.
        {[&] { return policy.keepNeighbours ? keeper.restoreEarlier(module.flashSize()) : FT_OK; },
         RunStep::WriteBackOfKeptBytes},
        {[&] { return keepGaps(); }, RunStep::ReadOfKeptBytes},
        {[&] { return keepSectorTail(); }, RunStep::ReadOfKeptBytes},
        {[&] { return keepTestNeighbours(); }, RunStep::ReadOfKeptBytes},
        {[&] { return refuseOldHeadersKept(); }, RunStep::BootCheck},
        {[&] { return saveKeptBytes(); }, RunStep::JournalOfKeptBytes},
        // The one register write a run may make, once nothing refuses it.
        {[&] { return setQuadEnableIfAsked(); }, RunStep::BootCheck},
        {[&] { return testDescribedErase(); }, RunStep::EraseTest},
    };
    for (const Step& step : steps) {
        if (const FT_STATUS status = step.run(); status != FT_OK) {
            stoppedAt = step.step;
            // Failed before a byte went back: only its journal was looked at.
            if (step.step == RunStep::WriteBackOfKeptBytes && !keeper.wroteBack()) stoppedAt = RunStep::CheckOfKeptBytes;
            return status;
        }
    }
    return FT_OK;
}

bool ProgramSequence::describedOnly() const {
    const FlashPartInfo* taken = module.identifiedPart();
    return taken != nullptr && taken->protection == ProtectionScheme::Described;
}

FT_STATUS ProgramSequence::refuseIfDescribedProtected() {
    if (!describedOnly()) return FT_OK;
    std::uint8_t status = 0;
    if (const FT_STATUS read = part.readStatus(status); read != FT_OK) {
        log("The flash's status could not be read, so its write protection is unknown: nothing was erased...");
        return read;
    }
    const std::uint8_t bits = module.identifiedPart()->protectionBits;
    if ((status & bits) == 0) return FT_OK;
    log(wxString::Format("The flash's status register reads 0x%02x: a block-protect bit (0x%02x) is set on a part "
                         "this tool knows only by its SFDP, whose protection it never changes: nothing was erased...",
                         status, status & bits));
    return kStatusProtectBitSet;
}

std::vector<EraseTestPlace> ProgramSequence::eraseTestPlaces() const {
    std::vector<EraseTestPlace> places;
    if (!testsErase() || image.length() == 0) return places;
    EraseTestPlace place;
    place.imageStart = image.address();
    place.imageEnd = image.address() + image.length();
    place.flashSize = module.flashSize();
    place.eraseCode = module.identifiedPart()->sectorEraseCode;
    place.runErases = sectorsTheRunErases();
    place.weak = weakNeighbours;
    if (!describedOnly()) place.claim = std::string("taken for a ") + module.identifiedPart()->name + ", its";
    for (const auto& [offset, count] : keptParts) place.kept.emplace_back(image.address() + offset, count);
    // The first sector guards what lies before the image, the last what lies after it.
    const std::uint32_t last = (place.imageEnd - 1) / kSectorSize * kSectorSize;
    for (const std::uint32_t sector : {place.imageStart, last}) {
        // Only a sector the run erases anyway is tried.
        if (!image.sectorHoldsData(sector - place.imageStart)) continue;
        if (!places.empty() && places.front().sector == sector) continue;
        place.sector = sector;
        places.push_back(place);
    }
    return places;
}

FT_STATUS ProgramSequence::testDescribedErase() {
    for (const EraseTestPlace& place : eraseTestPlaces()) {
        // A stop asked before a test leaves the sector as it was: the run stops before erasing.
        hooks.yieldToUi();
        if (stopRequested) return FT_OK;
        testedSectors.push_back(place.sector);
        log(wxString::Format("Trying the flash's 64 KiB erase on the sector at 0x%06x first...", place.sector));
        const EraseTestOutcome outcome = testSectorErase(part, place);
        if (outcome.status == FT_OK) {
            log(outcome.line);
            continue;
        }
        if (outcome.line.empty()) {
            log(wxString::Format("The erase test on the sector at 0x%06x failed (%s)...", place.sector,
                                 describeOutcome(outcome.status)));
        } else {
            log(outcome.line + "; the run stops before the image's other sectors are touched...");
        }
        return outcome.status;
    }
    return FT_OK;
}

FT_STATUS ProgramSequence::saveKeptBytes() {
    // Old sync words where bytes are kept are programmed to 0 before the erase: the
    // journal's floors allow it, so the next run finds it standing on them after a cut.
    std::vector<std::uint32_t> zeroedFirst;
    const FT_STATUS status = oldSyncWords(keptSectors(), zeroedFirst);
    if (status != FT_OK) return status;
    // So are the marks of a described part's erase test.
    for (const EraseTestPlace& place : eraseTestPlaces()) {
        const std::vector<std::uint32_t> marked = markedWords(place);
        zeroedFirst.insert(zeroedFirst.end(), marked.begin(), marked.end());
    }
    return keeper.save(keptRanges(), bytes.data(), image.address(), length(), zeroedFirst);
}

FT_STATUS ProgramSequence::setQuadEnableIfAsked() {
    std::string refusal;
    const FT_STATUS status = bootCheck->setQuadEnableIfAsked(refusal);
    if (status != FT_OK) log(refusal + ": " + keeper.nothingErased() + "...");
    return status;
}

std::uint32_t ProgramSequence::finishFailedRun(std::uint32_t status) {
    lost = module.isOpen() && !module.answers();
    keeper.settle(keptRanges(), false, lost);
    module.release();
    return status;
}

std::uint32_t ProgramSequence::verifyAndClose(bool readAlready, bool verifying) {
    std::uint32_t verdict = kStatusStopped;
    lost = false;
    if (!stopRequested) {
        bus.pulseChipSelect();
        verdict = verifyImage(readAlready, verifying);
        if (verdict != FT_OK && verdict != kStatusVerifyMismatch) {
            stopsAt(verdict, RunStep::ReadBack);
            lost = module.isOpen() && !module.answers();
        }
    }
    keeper.settle(keptRanges(), verdict == FT_OK, lost);
    // A module lost once the verdict was in changes nothing of it, but is said: the
    // run's last line tells what the flash holds.
    const FT_STATUS released = module.release();
    if (released != FT_OK && verdict == FT_OK) {
        log("The module did not answer as it was released (unplugged, or without power): the flash holds the "
            "image, verified...");
    } else if (verdict == FT_OK && module.releasedOnSecondTry()) {
        log("A write failed as the module was released, and went through on a second try: the control line is "
            "low, the flash holds the image, verified...");
    }
    // A stop that came once the verdict was in changes nothing of it.
    return verdict;
}
