// The bytes a run keeps, whatever ends it: saved in a journal on the host before the
// first erase, written back after a stop or a failure while the module answers, and
// written back from the journal by the next run when it did not.
#include <algorithm>

#include "engine/kept_journal.h"
#include "engine/shown_text.h"
#include "engine/vornaconfig.h"

namespace {

// "0x012600-0x01ffff", or with ", and 3 more ranges" for a file's gaps.
wxString rangesText(const std::vector<KeptRange>& ranges) {
    const KeptRange& first = ranges.front();
    wxString text = wxString::Format("0x%06x-0x%06x", first.address,
                                     first.address + static_cast<std::uint32_t>(first.bytes.size()) - 1);
    if (ranges.size() > 1) text += wxString::Format(", and %zu more ranges", ranges.size() - 1);
    return text;
}

std::uint32_t byteCount(const std::vector<KeptRange>& ranges) {
    std::uint32_t total = 0;
    for (const KeptRange& range : ranges) total += static_cast<std::uint32_t>(range.bytes.size());
    return total;
}

wxString shownPath(const std::filesystem::path& path) { return shown::text(kept_journal::pathBytes(path)); }

}  // namespace

void vornaConfig::chooseJournal(int position) {
    releaseJournal();
    journalKey = JournalKey{};
    journalPosition = -1;
    if (position < 0 || static_cast<std::uint32_t>(position) >= deviceCount) return;
    const DeviceEntry& entry = deviceEntries[position];
    journalKey = JournalKey{entry.serialBytes, entry.location, ""};
    journalPosition = position;
}

void vornaConfig::releaseJournal() {
    journalHold.release();
    journalFile.clear();
}

std::vector<KeptRange> vornaConfig::keptRanges() const {
    std::vector<KeptRange> ranges;
    for (const auto& [offset, length] : keptParts) {
        const std::uint8_t* from = imageBuffer.get() + offset;
        ranges.push_back({imageAddress + offset, std::vector<std::uint8_t>(from, from + length)});
    }
    return ranges;
}

FT_STATUS vornaConfig::readFloors(std::vector<KeptRange>& floors) {
    // Every sector a kept range lies in, once.
    std::vector<std::uint32_t> sectors;
    for (const auto& [offset, length] : keptParts) {
        const std::uint32_t first = (imageAddress + offset) / kSectorSize * kSectorSize;
        for (std::uint32_t sector = first; sector < imageAddress + offset + length; sector += kSectorSize) {
            if (std::find(sectors.begin(), sectors.end(), sector) == sectors.end()) sectors.push_back(sector);
        }
    }
    for (const std::uint32_t sector : sectors) {
        KeptRange floor{sector, std::vector<std::uint8_t>(kSectorSize)};
        if (const FT_STATUS status = readData(floor.bytes.data(), sector, kSectorSize, false); status != FT_OK) {
            return status;
        }
        // What the run writes (the image, and the kept bytes as they are) clears bits of
        // the old bytes; an erase on the way only sets them.
        for (std::uint32_t i = 0; i < kSectorSize; ++i) {
            const std::uint32_t offset = sector + i - imageAddress;
            if (sector + i >= imageAddress && offset < imageLength) floor.bytes[i] &= imageBuffer[offset];
        }
        floors.push_back(std::move(floor));
    }
    return FT_OK;
}

bool vornaConfig::standsOnFloors(const Journal& journal) {
    for (const KeptRange& floor : journal.floors) {
        const std::uint32_t count = static_cast<std::uint32_t>(floor.bytes.size());
        std::vector<std::uint8_t> reads[2] = {std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count)};
        for (auto& read : reads) {
            if (readData(read.data(), floor.address, count, false) != FT_OK) return false;
        }
        // A bit an erase cut short left weak reads either way: it counts as set if it did once.
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t seen = static_cast<std::uint8_t>(reads[0][i] | reads[1][i]);
            if ((seen & floor.bytes[i]) != floor.bytes[i]) {
                firstMismatch = {floor.address + i, seen, floor.bytes[i]};
                return false;
            }
        }
    }
    return true;
}

vornaConfig::Rewrite vornaConfig::rewriteRange(const KeptRange& range, bool always) {
    const std::uint32_t count = static_cast<std::uint32_t>(range.bytes.size());
    std::vector<std::uint8_t> reads[2] = {std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count)};
    // Bits an erase cut short left weak read either way: what two reads agree on counts.
    for (auto& read : reads) {
        if (readData(read.data(), range.address, count, false) != FT_OK) return Rewrite::Failed;
    }
    if (!always && reads[0] == range.bytes && reads[1] == range.bytes) return Rewrite::Equal;
    // An erase only sets bits and a page program only clears them: the kept bytes
    // erased, or erased in part, or written back in part, hold every 1 bit they keep.
    for (const auto& read : reads) {
        for (std::uint32_t i = 0; i < count; ++i) {
            if ((read[i] & range.bytes[i]) != range.bytes[i]) {
                firstMismatch = {range.address + i, read[i], range.bytes[i]};
                return Rewrite::NotErasedTowards;
            }
        }
    }
    return programRange(range) ? Rewrite::Written : Rewrite::Failed;
}

bool vornaConfig::programRange(const KeptRange& range) {
    const std::uint32_t count = static_cast<std::uint32_t>(range.bytes.size());
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t address = range.address + done;
        const std::uint32_t length = std::min(count - done, kPageSize - address % kPageSize);
        if (part.pageProgram(range.bytes.data() + done, address, length) != FT_OK) return false;
        done += length;
    }
    std::vector<std::uint8_t> read(count);
    for (int pass = 0; pass < 2; ++pass) {
        if (readData(read.data(), range.address, count, false) != FT_OK || read != range.bytes) return false;
    }
    return true;
}

FT_STATUS vornaConfig::refuseJournal(const std::filesystem::path& file, const wxString& why) {
    logMessage(wxString::Format("The journal %s of a run that did not end %s: nothing was erased; move the journal "
                                "away to program the module all the same (its bytes are lost then)...",
                                shownPath(file), why));
    return kStatusJournal;
}

bool vornaConfig::twinListed() const {
    for (std::uint32_t i = 0; i < deviceCount; ++i) {
        if (static_cast<int>(i) != journalPosition && deviceEntries[i].serialBytes == journalKey.serial) return true;
    }
    return false;
}

FT_STATUS vornaConfig::restoreEarlierJournal() {
    journalKey.flashId = identification();
    std::vector<std::filesystem::path> found;
    for (const std::filesystem::path& file : kept_journal::find(journalKey)) {
        // A journal another run holds is that run's, its module at work elsewhere; one
        // under this module's own name would be written over by this run's.
        system_file::FileLock probe;
        bool held = false;
        if (probe.take(kept_journal::pathBytes(file), held) || !held) {
            found.push_back(file);
        } else if (file == kept_journal::fileFor(journalKey)) {
            logMessage(wxString::Format("The journal %s is held by another run: nothing was erased...", shownPath(file)));
            return kStatusJournal;
        }
    }
    if (found.empty()) return FT_OK;
    if (found.size() > 1) {
        logMessage(wxString::Format("%zu journals of kept bytes from runs that did not end name this module's serial and "
                                    "flash, in %s: which one is its own is not known, nothing was erased; keep the one "
                                    "of this module and move the others away...",
                                    found.size(), shownPath(kept_journal::folder())));
        return kStatusJournal;
    }
    const std::filesystem::path& file = found.front();
    Journal journal;
    std::string problem;
    if (!kept_journal::load(file, flashSize(), journal, problem)) {
        return refuseJournal(file, "cannot be read (" + shown::text(problem) + ")");
    }
    if (!standsOnFloors(journal)) {
        const wxString mismatch = wxString::Format("at 0x%06x it reads 0x%02x, where every state that run could leave "
                                                   "keeps the bits 0x%02x",
                                                   firstMismatch.address, firstMismatch.found, firstMismatch.kept);
        if (twinListed()) {
            // Another listed module carries the serial: the journal is more likely its own.
            logMessage("The journal " + shownPath(file) + " does not fit this flash (" + mismatch +
                       "); another module with this serial is listed, and it is left for that one...");
            return FT_OK;
        }
        return refuseJournal(file, "does not fit this flash (" + mismatch + "): it is another flash's, or the flash "
                                   "was written since");
    }
    return writeBackJournal(file, journal);
}

FT_STATUS vornaConfig::writeBackJournal(const std::filesystem::path& file, const Journal& journal) {
    logMessage(wxString::Format("A run on this module that did not end kept %u bytes (%s) in %s: they are written "
                                "back from it...",
                                byteCount(journal.kept), rangesText(journal.kept), shownPath(file)));
    for (const KeptRange& range : journal.kept) {
        if (rewriteRange(range, true) == Rewrite::Written) continue;
        if (!d2xx.answers()) return FT_IO_ERROR;  // the run's last line says the module stopped answering
        logMessage(wxString::Format("The kept bytes could not be written back to 0x%06x-0x%06x (is the flash "
                                    "write-protected there?): the journal stays...",
                                    range.address, range.address + static_cast<std::uint32_t>(range.bytes.size()) - 1));
        return kStatusJournal;
    }
    logMessage(removeJournal(file) ? wxString("The kept bytes are back in the flash and read back equal; their journal "
                                              "is removed...")
                                   : wxString("The kept bytes are back in the flash and read back equal..."));
    return FT_OK;
}

bool vornaConfig::removeJournal(const std::filesystem::path& file) {
    std::string problem;
    if (kept_journal::remove(file, problem)) return true;
    logMessage(wxString::Format("The journal %s could not be removed (%s): the next run finds the bytes in place...",
                                shownPath(file), shown::text(problem)));
    return false;
}

FT_STATUS vornaConfig::saveJournal() {
    if (keptParts.empty()) return FT_OK;
    Journal journal{journalKey, keptRanges(), {}};
    if (const FT_STATUS read = readFloors(journal.floors); read != FT_OK) {
        logMessage("Unable to read the sectors of the bytes to keep, nothing was erased...");
        return read;
    }
    std::string problem;
    std::filesystem::path file;
    if (!kept_journal::save(journal, file, problem)) {
        logMessage(wxString::Format("The bytes to keep could not be saved in %s (%s): nothing was erased...",
                                    shownPath(kept_journal::fileFor(journalKey)), shown::text(problem)));
        return kStatusJournal;
    }
    journalFile = file;
    // Held while this run may need it, so that no other run takes it for its own.
    bool held = false;
    journalHold.take(kept_journal::pathBytes(file), held);
    return FT_OK;
}

void vornaConfig::settleKeptBytes(bool verified) {
    if (journalFile.empty()) return;
    const std::vector<KeptRange> ranges = keptRanges();
    bool inPlace = !moduleLost;
    bool wroteBack = false;
    for (const KeptRange& range : ranges) {
        if (!inPlace || verified) break;
        const Rewrite result = rewriteRange(range, false);
        inPlace = result == Rewrite::Equal || result == Rewrite::Written;
        wroteBack = wroteBack || result == Rewrite::Written;
    }
    const std::filesystem::path file = journalFile;
    if (!inPlace) {
        logMessage(wxString::Format("The %u bytes kept (%s) are saved in %s: the next run on this module writes them "
                                    "back...",
                                    byteCount(ranges), rangesText(ranges), shownPath(file)));
        journalHold.release();  // the journal stays for the next run
        return;
    }
    if (wroteBack) {
        logMessage(wxString::Format("The %u bytes kept (%s) were written back and read back equal...", byteCount(ranges),
                                    rangesText(ranges)));
    }
    releaseJournal();
    removeJournal(file);
}

std::string vornaConfig::journalWaiting(int position, const std::string& flashId) const {
    if (position < 0 || static_cast<std::uint32_t>(position) >= deviceCount) return "";
    const JournalKey key{deviceEntries[position].serialBytes, deviceEntries[position].location, flashId};
    const std::vector<std::filesystem::path> found = kept_journal::find(key);
    return found.empty() ? "" : kept_journal::pathBytes(found.front());
}
