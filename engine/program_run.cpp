// Erase, program and verify, and the whole Program run on one listed module.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "engine/replacing_file.h"
#include "engine/shown_text.h"
#include "engine/system_file.h"
#include "engine/vornaconfig.h"

namespace {

constexpr std::uint8_t kReadBackFill = 0xAA;
constexpr std::uint8_t kErasedFill = 0xFF;
// The data line floating high: no flash at rest shows busy with every protection bit set.
constexpr std::uint8_t kNoFlashAnswer = 0xFF;
constexpr const char* kWrittenNotVerified =
    "The whole image was written, but the read-back was stopped: the flash is not verified...";

// How many bytes of the sectors holding data differ between the image and what was
// read back, and where the first of them is.
std::uint32_t countDifferences(const Image& image, const std::uint8_t* readBack, std::uint32_t& first) {
    const std::uint8_t* bytes = image.bytes();
    const std::uint32_t length = image.length();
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

std::uint32_t vornaConfig::eraseFlash(std::uint32_t length) {
    logMessage("Erasing flash sectors...");
    hooks.phaseBegins(RunPhase::Erase);
    hooks.setProgressRange(static_cast<std::int32_t>(length));
    // Exactly the sectors the image occupies, none after it.
    for (std::uint32_t offset = 0; offset < length; offset += kSectorSize) {
        if (!currentImage.sectorHoldsData(offset)) continue;
        const FT_STATUS status = part.eraseSector(currentImage.address() + offset);
        if (status != FT_OK) return status;
        hooks.setProgress(static_cast<std::int32_t>(std::min(offset + kSectorSize, length)));  // the bytes erased so far
        if (stopRequested) {
            // What was there before is gone: say where.
            logMessage(wxString::Format("Erased so far: 0x%06x-0x%06x%s, the data that was there is gone...",
                                        currentImage.address(), currentImage.address() + offset + kSectorSize - 1, leftAloneNote()));
            return reportStopped();
        }
    }
    return FT_OK;
}

std::uint32_t vornaConfig::programFlash() {
    std::uint32_t remaining = currentImage.length();
    const std::uint8_t* source = currentImage.bytes();
    logMessage("Programming flash...");
    hooks.phaseBegins(RunPhase::Program);
    hooks.setProgressRange(static_cast<std::int32_t>(currentImage.length()));
    std::uint32_t address = currentImage.address();
    while (remaining > 0) {
        const std::uint32_t count = std::min(remaining, kPageSize);
        if (!currentImage.sectorHoldsData(address - currentImage.address())) {
            // Not erased: its pages are not written either.
            remaining -= count;
            address += count;
            source += count;
            continue;
        }
        remaining -= count;
        const FT_STATUS status = part.pageProgram(source, address, count);
        address += count;
        source += count;
        if (status != FT_OK) {
            logMessage("pageProgram failed...");
            return status;
        }
        hooks.setProgress(static_cast<std::int32_t>(currentImage.length() - remaining));
        hooks.yieldToUi();
        // The image's sectors were erased whole: what is not written yet is blank, but
        // for the bytes kept after the image, which go back before the run ends.
        const std::uint32_t imageEnd = currentImage.address() + currentImage.length() - keptBytes;
        if (stopRequested && address < imageEnd) {
            const std::uint32_t erasedEnd = keptBytes > 0 ? imageEnd : imageEnd + Image::sectorTailAfter(currentImage.address(), currentImage.length());
            logMessage(wxString::Format("Written so far: 0x%06x-0x%06x; erased and not written: 0x%06x-0x%06x%s...",
                                        currentImage.address(), address - 1, address, erasedEnd - 1, leftAloneNote()));
            return reportStopped();
        }
    }
    return FT_OK;
}

std::string vornaConfig::claimDump() {
    dumpOutput = std::make_unique<ReplacingFile>();
    return dumpOutput->claim(dumpPath);
}

bool vornaConfig::stopAsked() {
    hooks.yieldToUi();
    return stopRequested.load();
}

void vornaConfig::writeDump(const std::uint8_t* bytes) {
    // A dump is written once: a later run claims its path anew.
    std::unique_ptr<ReplacingFile> file = dumpOutput ? std::move(dumpOutput) : std::make_unique<ReplacingFile>();
    // A FIFO's reader may stall: a stop request ends the wait for it.
    file->stopWhen([this] { return stopAsked(); });
    if (!file->open(dumpPath) || !file->write(bytes, currentImage.length() - keptBytes) || !file->commit()) {
        dumpLost = true;
        logMessage(wxString::Format("Unable to write %s (%s), the read-back was not saved...", shown::text(dumpPath),
                                    wxString::FromUTF8(file->problem())));
    }
}

std::uint32_t vornaConfig::verifyFlash() { return verifyImage(false, false); }

std::uint32_t vornaConfig::verifyImage(bool readAlready, bool verifyOnly) {
    const wxString dumpName = wxString::From8BitData(dumpPath.c_str());
    dumpLost = false;
    const bool dumping = !dumpPath.empty() && !currentImage.isFile(dumpPath);
    if (!dumpPath.empty() && !dumping) {
        logMessage(dumpName + " is the loaded image file: the read-back is not written over it...");
    }
    // The window's dump is created or emptied now, and filled once the read-back is whole.
    system_file::Output dump;
    if (dumping && !dumpReplaces && !dump.create(dumpPath, false)) {
        logMessage("Unable to create " + dumpName + ", the read-back will not be saved...");
    }
    if (currentImage.length() == 0) {
        logMessage("Bit file not loaded ?");
        return kStatusNoImage;
    }
    logMessage("Verifying image...");
    hooks.phaseBegins(RunPhase::Verify);

    std::unique_ptr<std::uint8_t[]> readBack(new (std::nothrow) std::uint8_t[currentImage.length()]);
    if (!readBack) {
        logMessage("Unable to allocate memory for read buffer...");
        return FT_INSUFFICIENT_RESOURCES;
    }
    if (readAlready) {
        // Every byte was read in this run and equalled the image, and nothing was
        // written since: that read is the read-back.
        std::copy_n(currentImage.bytes(), currentImage.length(), readBack.get());
        logMessage("The whole image was read while comparing sectors, and nothing was written since...");
        hooks.setProgressRange(static_cast<std::int32_t>(currentImage.length()));
        hooks.setProgress(static_cast<std::int32_t>(currentImage.length()));
    } else {
        std::fill_n(readBack.get(), currentImage.length(), kReadBackFill);
        const FT_STATUS status = this->readBack(readBack.get(), dumping);
        if (status == kStatusStopped) {
            logMessage(kWrittenNotVerified);
        } else if (status != FT_OK) {
            logMessage("Unable to read from flash device...");
        }
        if (status != FT_OK) return status;
    }
    if (dumping && dumpReplaces) writeDump(readBack.get());
    if (dump.isOpen() && !dump.write(readBack.get(), currentImage.length() - keptBytes)) {
        logMessage("Unable to write " + dumpName + " completely...");
    }

    std::uint32_t firstDifference = 0;
    const std::uint32_t differing = countDifferences(currentImage, readBack.get(), firstDifference);
    if (differing == 0) {
        logMessage(verifyOnly ? "Verify completed..." : "Programming completed...");
        return FT_OK;
    }
    logMessage(verifyOnly ? "Verify failed..." : "Programming failed...");
    logMessage(wxString::Format("First difference at address 0x%x, 0x%x bytes differ...",
                                currentImage.address() + firstDifference, differing));
    return kStatusVerifyMismatch;
}

FT_STATUS vornaConfig::readBack(std::uint8_t* buffer, bool wholeSpan) {
    if (wholeSpan || currentImage.sectorsWithoutData() == 0) return readFlash(buffer, currentImage.address(), currentImage.length());
    hooks.setProgressRange(static_cast<std::int32_t>(currentImage.length()));
    // Runs of sectors holding data, each in one read.
    for (std::uint32_t from = 0; from < currentImage.length();) {
        if (!currentImage.sectorHoldsData(from)) {
            from += kSectorSize;
            continue;
        }
        std::uint32_t to = from;
        while (to < currentImage.length() && currentImage.sectorHoldsData(to)) to += kSectorSize;
        to = std::min(to, currentImage.length());
        const FT_STATUS status = readData(buffer + from, currentImage.address() + from, to - from, false);
        if (status != FT_OK) return status;
        hooks.setProgress(static_cast<std::int32_t>(to));
        if (stopRequested) return reportStopped();
        from = to;
    }
    return FT_OK;
}

FT_STATUS vornaConfig::readFlash(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count) {
    hooks.setProgressRange(static_cast<std::int32_t>(currentImage.length()));
    return readData(buffer, address, count, true);
}

FT_STATUS vornaConfig::readData(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count,
                                bool reportProgress) {
    if (!reportProgress) return part.read(buffer, address, count);
    const FT_STATUS status = part.read(buffer, address, count, [this, count](std::uint32_t done) {
        hooks.setProgress(static_cast<std::int32_t>(currentImage.length() - (count - done)));
        hooks.yieldToUi();
        return !stopRequested;
    });
    return status == kStatusStopped ? reportStopped() : status;
}

FT_STATUS vornaConfig::reportStopped() {
    logMessage("Stopped on request...");
    return kStatusStopped;
}

std::uint32_t vornaConfig::checkProgrammable(int position) {
    if (currentImage.bufferMissing()) return kStatusNoImageBuffer;
    if (currentImage.length() == 0) {
        logMessage("No image is loaded: load a binary file first, nothing was programmed...");
        return kStatusNoImage;
    }
    if (listed.count() == 0) {
        logMessage("No module is listed: connect one and scan for devices, nothing was programmed...");
        return FT_DEVICE_NOT_FOUND;
    }
    if (currentImage.address() % kSectorSize != 0) {
        logMessage(wxString::Format("The flash address 0x%x is not at the start of a 64 KiB sector, "
                                    "nothing was programmed...", currentImage.address()));
        return FT_INVALID_PARAMETER;
    }
    // The module's own flash may be smaller: the run checks again once it knows the part.
    if (currentImage.length() > kLargestFlashSize || currentImage.address() > kLargestFlashSize - currentImage.length()) {
        logMessage(wxString::Format("The image (%u bytes) at 0x%x does not fit into %u MiB, the largest flash a "
                                    "module carries, nothing was programmed...",
                                    currentImage.length(), currentImage.address(), mebibytes(kLargestFlashSize)));
        return FT_INVALID_PARAMETER;
    }
    if (position < 0 || static_cast<std::uint32_t>(position) >= listed.count()) {
        logMessage(wxString::Format(
            "No module is listed at position %d, nothing was programmed...", position));
        return FT_DEVICE_NOT_FOUND;
    }
    return FT_OK;
}

bool vornaConfig::stopsAt(FT_STATUS status, RunStep step) {
    if (status == FT_OK || status == kStatusStopped || !policy.stopAtFirstFailure) return false;
    stoppedAt = step;
    return true;
}

bool vornaConfig::erasesInto(const ProtectedRange& range, std::uint32_t address, std::uint32_t length) {
    if (range.size == 0 || length == 0) return false;
    const std::uint64_t first = address / kSectorSize * std::uint64_t{kSectorSize};
    const std::uint64_t end = (std::uint64_t{address} + length + kSectorSize - 1) / kSectorSize * kSectorSize;
    return range.first < end && first < std::uint64_t{range.first} + range.size;
}

FT_STATUS vornaConfig::readStatusBeforeErase(std::uint8_t& status) {
    FT_STATUS read = part.readStatus(status);
    if (read == FT_OK) read = part.waitOutEarlierOperation(status);
    if (read == kStatusStopped) return read;  // the wait said so
    if (read != FT_OK) {
        // Without the status register, nothing says where the flash is protected.
        logMessage("The flash's status register could not be read, so its write protection is unknown: "
                   "nothing was erased...");
        return read;
    }
    if (status == kNoFlashAnswer) {
        logMessage("The flash does not answer (its status reads 0xff): nothing was erased...");
        return kStatusNoAnswer;
    }
    return FT_OK;
}

FT_STATUS vornaConfig::identifyPart() {
    std::uint8_t id[kPartProbeBytes] = {};
    const FT_STATUS answered = moduleLink.readIdentification(id);
    if (answered != FT_OK) {
        logMessage("The flash's identification could not be read: nothing was erased...");
        return answered;
    }
    wxString shown = wxString::Format("%02x %02x %02x", id[0], id[1], id[2]);
    const FlashPartInfo* found = findPart(id, sizeof id);
    if (found == nullptr && jedecIdInTable(id)) shown += wxString::Format(" %02x %02x %02x", id[3], id[4], id[5]);
    // No part, forced or not, is taken for a flash that does not answer.
    if (Module::silent(id)) {
        logMessage("No flash answers (its ID reads " + shown + "): nothing was erased...");
        return kStatusNoAnswer;
    }
    if (forcedPart != nullptr && found != nullptr && found != forcedPart) {
        // Its own part's commands, sizes and register bits are known: another's would be wrong.
        logMessage(wxString::Format("The flash answers ID %s, a %s, not a %s: a part is forced only on a flash this "
                                    "tool does not know, nothing was erased...",
                                    shown, found->name, forcedPart->name));
        return kStatusPartDiffers;
    }
    if (forcedPart != nullptr) {
        if (found != forcedPart) {
            logMessage(wxString::Format("The flash answers ID %s; it is taken for a %s, as asked...", shown,
                                        forcedPart->name));
        }
        moduleLink.takeFor(forcedPart);
        return FT_OK;
    }
    moduleLink.takeFor(found);
    if (found != nullptr) return FT_OK;
    logMessage(wxString::Format("The flash answers ID %s, a part this tool does not know (it knows %s): "
                                "nothing was erased...",
                                shown, wxString::FromUTF8(partNames())));
    return kStatusUnknownPart;
}

FT_STATUS vornaConfig::probePart(const char* nothingDone) {
    std::uint8_t id[kPartProbeBytes] = {};
    const FT_STATUS answered = moduleLink.readIdentification(id);
    if (answered != FT_OK) return answered;
    const bool silent = Module::silent(id);
    if (silent) {
        logMessage(wxString::Format("No flash answers (its ID reads %02x %02x %02x): %s...", id[0], id[1], id[2],
                                    nothingDone));
        return kStatusNoAnswer;
    }
    moduleLink.takeFor(findPart(id, sizeof id));
    return FT_OK;
}

FT_STATUS vornaConfig::refuseIfTooLarge() {
    const std::uint32_t size = flashSize();
    if (currentImage.length() <= size && currentImage.address() <= size - currentImage.length()) return FT_OK;
    logMessage(wxString::Format("The image (%u bytes) at 0x%x does not fit into the %u MiB flash of this module: "
                                "nothing was written...",
                                currentImage.length(), currentImage.address(), mebibytes(size)));
    return kStatusImageTooLarge;
}

FT_STATUS vornaConfig::refuseIfProtected(std::uint8_t status) {
    std::uint8_t second = 0;
    const FlashPartInfo* flashPart = identifiedPart();
    if (const FT_STATUS read = part.readSecondRegister(flashPart->secondRegisterCode(), second); read != FT_OK) {
        logMessage(wxString::Format("The flash's register 0x%02x could not be read, so its write protection is "
                                    "unknown: nothing was erased...",
                                    flashPart->secondRegisterCode()));
        return read;
    }
    const ProtectedRange range = flashPart->protectedRange(status, second);
    if (!erasesInto(range, currentImage.address(), currentImage.length())) return FT_OK;
    logMessage(wxString::Format("The flash is write-protected at 0x%06x-0x%06x (status 0x%02x), where the image "
                                "goes: nothing was erased; 'vornaflash unprotect' lifts the protection...",
                                range.first, range.first + range.size - 1, status));
    return kStatusProtected;
}

FT_STATUS vornaConfig::readBytesToKeep(std::uint32_t offset, std::uint32_t length) {
    const FT_STATUS status = readData(currentImage.bytes() + offset, currentImage.address() + offset, length, false);
    if (status != FT_OK) logMessage("Unable to read the bytes to keep, nothing was erased...");
    return status;
}

wxString vornaConfig::leftAloneNote() const {
    return currentImage.sectorsWithoutData() == 0 ? wxString() : wxString(" (the sectors the file places no data in were left alone)");
}

FT_STATUS vornaConfig::keepGaps() {
    if (!policy.keepNeighbours) return FT_OK;
    const std::uint32_t total = currentImage.info().keptGapBytes(kSectorSize);
    if (total == 0) return FT_OK;
    logMessage(wxString::Format("Keeping the %u bytes the file does not place, in the sectors it erases: read now, "
                                "written back after the erase...",
                                total));
    for (const auto& [offset, length] : currentImage.info().gapsInBlocksWithData(kSectorSize)) {
        if (const FT_STATUS status = readBytesToKeep(offset, length); status != FT_OK) return status;
        keptParts.emplace_back(offset, length);
    }
    return FT_OK;
}

std::vector<KeptRange> vornaConfig::keptRanges() const {
    std::vector<KeptRange> ranges;
    for (const auto& [offset, length] : keptParts) {
        const std::uint8_t* from = currentImage.bytes() + offset;
        ranges.push_back({currentImage.address() + offset, std::vector<std::uint8_t>(from, from + length)});
    }
    return ranges;
}

void vornaConfig::forgetKeptBytes() {
    currentImage.shorten(keptBytes);
    keptBytes = 0;
    keptParts.clear();
    // The gaps read as erased again, as the file left them.
    for (const auto& [offset, length] : currentImage.info().gaps) std::memset(currentImage.bytes() + offset, kErasedFill, length);
}

FT_STATUS vornaConfig::keepSectorTail() {
    const std::uint32_t count = policy.keepNeighbours ? Image::sectorTailAfter(currentImage.address(), currentImage.length()) : 0;
    if (count == 0) return FT_OK;
    const std::uint32_t from = currentImage.address() + currentImage.length();
    logMessage(wxString::Format("Keeping the %u bytes after the image in its last sector (0x%06x-0x%06x): read now, "
                                "written back after the erase...",
                                count, from, from + count - 1));
    const FT_STATUS status = readBytesToKeep(currentImage.length(), count);
    if (status != FT_OK) return status;
    keptParts.emplace_back(currentImage.length(), count);
    currentImage.extend(count);
    keptBytes = count;
    return FT_OK;
}

FT_STATUS vornaConfig::prepareErase() {
    // A busy flash does not answer its ID: its status, and any wait, come first.
    std::uint8_t flashStatus = 0;
    FT_STATUS status = policy.refuseProtected ? readStatusBeforeErase(flashStatus) : FT_OK;
    if (status != FT_OK) {
        stoppedAt = RunStep::ProtectionCheck;
        return status;
    }
    status = identifyPart();
    if (status != FT_OK) {
        stoppedAt = RunStep::FlashIdentification;
        return status;
    }
    status = refuseIfTooLarge();
    if (status != FT_OK) {
        stoppedAt = RunStep::SizeCheck;
        return status;
    }
    status = policy.refuseProtected ? refuseIfProtected(flashStatus) : FT_OK;
    if (status != FT_OK) {
        stoppedAt = RunStep::ProtectionCheck;
        return status;
    }
    // Kept bytes an earlier run left in a journal go back first: the bytes this run
    // keeps are then read from a flash that holds them whole.
    status = policy.keepNeighbours ? keeper.restoreEarlier(flashSize()) : FT_OK;
    if (status != FT_OK) {
        stoppedAt = RunStep::WriteBackOfKeptBytes;
        return status;
    }
    status = keepGaps();
    if (status == FT_OK) status = keepSectorTail();
    if (status != FT_OK) {
        stoppedAt = RunStep::ReadOfKeptBytes;
        return status;
    }
    status = keeper.save(keptRanges(), currentImage.bytes(), currentImage.address(), currentImage.length());
    if (status != FT_OK) stoppedAt = RunStep::JournalOfKeptBytes;
    return status;
}

class vornaConfig::PlainWrite final : public vornaConfig::WriteStrategy {
public:
    // The window's run goes on past a failed open, each later step saying what failed.
    bool needsOpenChannel() const override { return false; }
    void setUpBus(vornaConfig&) override {}
    std::uint32_t write(vornaConfig& run, bool&) override {
        std::uint32_t status = FT_OK;
        if (!run.stopRequested) status = run.eraseFlash(run.currentImage.length());
        if (run.stopsAt(status, RunStep::Erase)) return status;
        if (!run.stopRequested) {
            run.bus.pulseChipSelect();
            status = run.programFlash();
        }
        run.stopsAt(status, RunStep::Program);
        return status;
    }
};

std::uint32_t vornaConfig::runProgram(int position, WriteStrategy& strategy) {
    struct DropStopRequest {
        std::atomic<bool>& request;
        ~DropStopRequest() { request.store(false); }
    } scope{stopRequested};
    const std::uint32_t refusal = checkProgrammable(position);
    if (refusal != FT_OK) return refusal;
    if (stopRequested.load()) {
        logMessage("Stopped on request before the module was opened: the flash was not touched...");
        return kStatusStopped;
    }
    const std::uint32_t result = runSequence(position, strategy);
    // The image is the file's again, without the bytes the run kept.
    forgetKeptBytes();
    return result;
}

std::uint32_t vornaConfig::runSequence(int position, WriteStrategy& strategy) {
    // Unless the policy or the strategy stops at the first failure, every step runs
    // whatever the ones before returned and reports its own failures; a stop request
    // skips the rest.
    const bool strict = strategy.needsOpenChannel() || policy.stopAtFirstFailure;
    const FT_STATUS opened = openForRun(position, strict);
    if (opened != FT_OK && strict) {
        closeDevice();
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
        logMessage("Stopped on request before anything was erased...");
        return verifyAndClose();
    }
    bool readAlready = false;
    const std::uint32_t written = strategy.write(*this, readAlready);
    if (stoppedAt) return finishFailedRun(written);
    // A stop that came once every byte was written leaves no read-back.
    if (written == FT_OK && stopRequested) logMessage(kWrittenNotVerified);
    return verifyAndClose(readAlready);
}

std::uint32_t vornaConfig::programModule(int position) {
    PlainWrite plain;
    return runProgram(position, plain);
}

std::uint32_t vornaConfig::finishFailedRun(std::uint32_t status) {
    moduleLost = moduleLink.isOpen() && !moduleLink.answers();
    keeper.settle(keptRanges(), false, moduleLost);
    releaseModule();
    return status;
}

std::uint32_t vornaConfig::verifyAndClose(bool readAlready, bool verifyOnly) {
    std::uint32_t verdict = kStatusStopped;
    moduleLost = false;
    if (!stopRequested) {
        bus.pulseChipSelect();
        verdict = verifyImage(readAlready, verifyOnly);
        if (verdict != FT_OK && verdict != kStatusVerifyMismatch) {
            stopsAt(verdict, RunStep::ReadBack);
            moduleLost = moduleLink.isOpen() && !moduleLink.answers();
        }
    }
    keeper.settle(keptRanges(), verdict == FT_OK, moduleLost);
    // A module lost once the verdict was in changes nothing of it, but is said: the
    // run's last line tells what the flash holds.
    if (releaseModule() != FT_OK && verdict == FT_OK) {
        logMessage("The module did not answer as it was released (unplugged, or without power): the flash holds the "
                   "image, verified...");
    }
    // A stop that came once the verdict was in changes nothing of it.
    return verdict;
}
