// The bytes a run keeps, whatever ends it: saved in a journal on the host before the
// first erase, written back after a stop or a failure while the module answers, and
// written back from the journal by the next run when it did not.
#include <algorithm>

#include "engine/kept_journal.h"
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

wxString shownPath(const std::filesystem::path& path) { return wxString::FromUTF8(kept_journal::pathBytes(path)); }

}  // namespace

void vornaConfig::chooseJournal(int position) {
    journalFile.clear();
    journalKey = JournalKey{};
    if (position < 0 || static_cast<std::uint32_t>(position) >= deviceCount) return;
    const DeviceEntry& entry = deviceEntries[position];
    journalKey = JournalKey{entry.serialBytes, entry.location, ""};
    // A serial that no other listed module carries finds the module at any USB port.
    const auto sameSerial = std::count_if(deviceEntries, deviceEntries + deviceCount, [&entry](const DeviceEntry& e) {
        return e.serialBytes == entry.serialBytes;
    });
    journalAnyLocation = !entry.serialBytes.empty() && sameSerial == 1;
}

std::vector<KeptRange> vornaConfig::keptRanges() const {
    std::vector<KeptRange> ranges;
    for (const auto& [offset, length] : keptParts) {
        const std::uint8_t* from = imageBuffer.get() + offset;
        ranges.push_back({imageAddress + offset, std::vector<std::uint8_t>(from, from + length)});
    }
    return ranges;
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
                return Rewrite::NotThisFlash;
            }
        }
    }
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t address = range.address + done;
        const std::uint32_t length = std::min(count - done, kPageSize - address % kPageSize);
        if (part.pageProgram(range.bytes.data() + done, address, length) != FT_OK) return Rewrite::Failed;
        done += length;
    }
    for (auto& read : reads) {
        if (readData(read.data(), range.address, count, false) != FT_OK || read != range.bytes) return Rewrite::Failed;
    }
    return Rewrite::Written;
}

FT_STATUS vornaConfig::restoreEarlierJournal() {
    journalKey.flashId = identificationRead;
    const std::vector<std::filesystem::path> found = kept_journal::find(journalKey, journalAnyLocation);
    if (found.empty()) return FT_OK;
    if (found.size() > 1) {
        logMessage(wxString::Format("%zu journals of kept bytes from runs that did not end name this module and "
                                    "flash, in %s: which one is its own is not known, nothing was erased; keep the "
                                    "one of this USB port's module and move the others away...",
                                    found.size(), shownPath(kept_journal::folder())));
        return kStatusJournal;
    }
    std::vector<KeptRange> ranges;
    std::string problem;
    if (!kept_journal::load(found.front(), ranges, problem)) {
        logMessage(wxString::Format("The journal %s of a run on this module that did not end cannot be read (%s): "
                                    "nothing was erased; move it away to program the module all the same...",
                                    shownPath(found.front()), wxString::FromUTF8(problem)));
        return kStatusJournal;
    }
    logMessage(wxString::Format("A run on this module that did not end kept %u bytes (%s) in %s: they are written "
                                "back from it...",
                                byteCount(ranges), rangesText(ranges), shownPath(found.front())));
    for (const KeptRange& range : ranges) {
        const Rewrite result = rewriteRange(range, true);
        if (result == Rewrite::NotThisFlash) return setJournalAside(found.front());
        if (result == Rewrite::Failed) {
            logMessage(wxString::Format("The kept bytes could not be written back to 0x%06x-0x%06x (is the flash "
                                        "write-protected there?): nothing was erased, the journal stays...",
                                        range.address, range.address + static_cast<std::uint32_t>(range.bytes.size()) - 1));
            return kStatusJournal;
        }
    }
    removeJournal(found.front());
    logMessage("The kept bytes are back in the flash and read back equal; their journal is removed...");
    return FT_OK;
}

FT_STATUS vornaConfig::setJournalAside(const std::filesystem::path& file) {
    std::filesystem::path aside;
    std::string problem;
    const wxString mismatch = wxString::Format("at 0x%06x it reads 0x%02x where the journal keeps 0x%02x",
                                               firstMismatch.address, firstMismatch.found, firstMismatch.kept);
    if (!kept_journal::setAside(file, aside, problem)) {
        logMessage(wxString::Format("The journal %s does not match this flash (%s), and it cannot be put aside (%s): "
                                    "nothing was erased...",
                                    shownPath(file), mismatch, wxString::FromUTF8(problem)));
        return kStatusJournal;
    }
    logMessage(wxString::Format("The journal %s does not match this flash (%s): it is not applied, and is put aside "
                                "as %s...",
                                shownPath(file), mismatch, shownPath(aside)));
    return FT_OK;
}

void vornaConfig::removeJournal(const std::filesystem::path& file) {
    std::string problem;
    if (!kept_journal::remove(file, problem)) {
        logMessage(wxString::Format("The journal %s could not be removed (%s): the next run finds the bytes in place...",
                                    shownPath(file), wxString::FromUTF8(problem)));
    }
}

FT_STATUS vornaConfig::saveJournal() {
    if (keptParts.empty()) return FT_OK;
    std::string problem;
    std::filesystem::path file;
    if (!kept_journal::save(journalKey, keptRanges(), file, problem)) {
        logMessage(wxString::Format("The bytes to keep could not be saved in %s (%s): nothing was erased...",
                                    shownPath(kept_journal::fileFor(journalKey)), wxString::FromUTF8(problem)));
        return kStatusJournal;
    }
    journalFile = file;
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
    if (!inPlace) {
        logMessage(wxString::Format("The %u bytes kept (%s) are saved in %s: the next run on this module writes them "
                                    "back...",
                                    byteCount(ranges), rangesText(ranges), shownPath(journalFile)));
        return;
    }
    if (wroteBack) {
        logMessage(wxString::Format("The %u bytes kept (%s) were written back and read back equal...", byteCount(ranges),
                                    rangesText(ranges)));
    }
    removeJournal(journalFile);
    journalFile.clear();
}
