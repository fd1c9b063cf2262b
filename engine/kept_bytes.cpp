// The bytes a run keeps, whatever ends it: saved in a journal on the host before the
// first erase, written back after a stop or a failure while the module answers, and
// written back from the journal by the next run when it did not.
#include <algorithm>

#include "engine/kept_bytes.h"
#include "engine/shown_text.h"

namespace {

// What a run programs to 0 before its erase: a word, an old sync word.
constexpr std::uint32_t kZeroedWordBytes = 4;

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

KeptBytes::KeptBytes(Module& module, std::function<void(const wxString&)> log)
    : module(module), log(std::move(log)) {}

void KeptBytes::chooseModule(const DeviceEntry* chosen, bool twinListed) {
    release();
    key = chosen != nullptr ? JournalKey{chosen->serialBytes, chosen->location, ""} : JournalKey{};
    twin = chosen != nullptr && twinListed;
}

void KeptBytes::release() {
    hold.release();
    file.clear();
    earlierLeft.clear();
}

FT_STATUS KeptBytes::readFloors(const std::vector<KeptRange>& kept, const std::uint8_t* image,
                                std::uint32_t imageAddress, std::uint32_t imageLength,
                                const std::vector<std::uint32_t>& zeroedFirst, std::vector<KeptRange>& floors) {
    // Every sector a kept range lies in, once.
    std::vector<std::uint32_t> sectors;
    for (const KeptRange& range : kept) {
        const std::uint32_t first = range.address / kSectorSize * kSectorSize;
        const auto end = static_cast<std::uint32_t>(range.address + range.bytes.size());
        for (std::uint32_t sector = first; sector < end; sector += kSectorSize) {
            if (std::find(sectors.begin(), sectors.end(), sector) == sectors.end()) sectors.push_back(sector);
        }
    }
    for (const std::uint32_t sector : sectors) {
        KeptRange floor{sector, std::vector<std::uint8_t>(kSectorSize)};
        if (const FT_STATUS status = module.flash().read(floor.bytes.data(), sector, kSectorSize); status != FT_OK) {
            return status;
        }
        // What the run writes (the image, and the kept bytes as they are) clears bits of
        // the old bytes; an erase on the way only sets them.
        for (std::uint32_t i = 0; i < kSectorSize; ++i) {
            const std::uint32_t offset = sector + i - imageAddress;
            if (sector + i >= imageAddress && offset < imageLength) floor.bytes[i] &= image[offset];
        }
        for (const std::uint32_t word : zeroedFirst) {
            for (std::uint32_t at = word; at < word + kZeroedWordBytes; ++at) {
                if (at >= sector && at - sector < kSectorSize) floor.bytes[at - sector] = 0;
            }
        }
        floors.push_back(std::move(floor));
    }
    return FT_OK;
}

std::optional<bool> KeptBytes::standsOnFloors(const Journal& journal) {
    for (const KeptRange& floor : journal.floors) {
        const std::uint32_t count = static_cast<std::uint32_t>(floor.bytes.size());
        std::vector<std::uint8_t> reads[2] = {std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count)};
        for (auto& read : reads) {
            if (module.flash().read(read.data(), floor.address, count) != FT_OK) return std::nullopt;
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

KeptBytes::Rewrite KeptBytes::rewriteRange(const KeptRange& range, bool always) {
    const std::uint32_t count = static_cast<std::uint32_t>(range.bytes.size());
    std::vector<std::uint8_t> reads[2] = {std::vector<std::uint8_t>(count), std::vector<std::uint8_t>(count)};
    // Bits an erase cut short left weak read either way: what two reads agree on counts.
    for (auto& read : reads) {
        if (module.flash().read(read.data(), range.address, count) != FT_OK) return Rewrite::Failed;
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

bool KeptBytes::programRange(const KeptRange& range) {
    const std::uint32_t count = static_cast<std::uint32_t>(range.bytes.size());
    writingBack = true;
    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t address = range.address + done;
        const std::uint32_t length = std::min(count - done, kPageSize - address % kPageSize);
        if (module.flash().pageProgram(range.bytes.data() + done, address, length) != FT_OK) return false;
        done += length;
    }
    std::vector<std::uint8_t> read(count);
    for (int pass = 0; pass < 2; ++pass) {
        if (module.flash().read(read.data(), range.address, count) != FT_OK || read != range.bytes) return false;
    }
    return true;
}

FT_STATUS KeptBytes::refuse(const std::filesystem::path& journalFile, const wxString& why) {
    log(wxString::Format("The journal %s of a run that did not end %s: nothing was erased; move the journal "
                         "away to program the module all the same (its bytes are lost then)...",
                         shownPath(journalFile), why));
    return kStatusJournal;
}

FT_STATUS KeptBytes::restoreEarlier(std::uint32_t flashSize) {
    writingBack = false;
    key.flashId = module.identification();
    std::vector<std::filesystem::path> found;
    for (const std::filesystem::path& candidate : kept_journal::find(key)) {
        // A journal another run holds is that run's, its module at work elsewhere; one
        // under this module's own name would be written over by this run's.
        system_file::FileLock probe;
        bool held = false;
        if (probe.take(kept_journal::pathBytes(candidate), held) || !held) {
            found.push_back(candidate);
        } else if (candidate == kept_journal::fileFor(key)) {
            log(wxString::Format("The journal %s is held by another run: nothing was erased...", shownPath(candidate)));
            return kStatusJournal;
        }
    }
    if (found.empty()) return FT_OK;
    if (found.size() > 1) {
        log(wxString::Format("%zu journals of kept bytes from runs that did not end name this module's serial and "
                             "flash, in %s: which one is its own is not known, nothing was erased; keep the one "
                             "of this module and move the others away...",
                             found.size(), shownPath(kept_journal::folder())));
        return kStatusJournal;
    }
    const std::filesystem::path& earlier = found.front();
    Journal journal;
    std::string problem;
    if (!kept_journal::load(earlier, flashSize, journal, problem)) {
        return refuse(earlier, "cannot be read (" + shown::text(problem) + ")");
    }
    const std::optional<bool> stands = standsOnFloors(journal);
    if (!stands) {
        // A read that failed says nothing of the floors: the journal stays.
        earlierLeft = earlier;
        log(wxString::Format("The flash could not be read as the journal %s of a run that did not end was held "
                             "against it (the module stopped answering, or a read failed): nothing was written, the "
                             "journal stays, and the next run on this module writes its bytes back...",
                             shownPath(earlier)));
        return module.answers() ? kStatusJournal : FT_IO_ERROR;
    }
    if (!*stands) {
        const wxString mismatch = wxString::Format("at 0x%06x it reads 0x%02x, where every state that run could leave "
                                                   "keeps the bits 0x%02x",
                                                   firstMismatch.address, firstMismatch.found, firstMismatch.kept);
        // Another listed module carries the serial: the journal is more likely its own,
        // unless it bears this module's location too, where this run would write its own.
        if (twin && earlier != kept_journal::fileFor(key)) {
            log("The journal " + shownPath(earlier) + " does not fit this flash (" + mismatch +
                "); another module with this serial is listed, and it is left for that one...");
            return FT_OK;
        }
        return refuse(earlier, "does not fit this flash (" + mismatch + "): it is another flash's, or the flash "
                                   "was written since");
    }
    return writeBack(earlier, journal);
}

FT_STATUS KeptBytes::writeBack(const std::filesystem::path& journalFile, const Journal& journal) {
    log(wxString::Format("A run on this module that did not end kept %u bytes (%s) in %s: they are written "
                         "back from it...",
                         byteCount(journal.kept), rangesText(journal.kept), shownPath(journalFile)));
    for (const KeptRange& range : journal.kept) {
        // Where that run programmed words of them to 0 before its erase, which it meant
        // to finish, a page program cannot set those bits again, and an erase cut short
        // left them weak: the sector is erased first. Elsewhere the bits kept as 1 are
        // still 1, and a page program makes the rest solid.
        if (zeroedIn(range, journal) ? eraseAndWriteBack(range, journal)
                                     : rewriteRange(range, true) == Rewrite::Written) {
            continue;
        }
        earlierLeft = journalFile;
        if (!module.answers()) {
            // The run's last line says the module stopped answering.
            log(wxString::Format("The %u bytes that run kept (%s) are not all written back: they stay saved in %s, "
                                 "and the next run on this module writes them back...",
                                 byteCount(journal.kept), rangesText(journal.kept), shownPath(journalFile)));
            return FT_IO_ERROR;
        }
        log(wxString::Format("The kept bytes could not be written back to 0x%06x-0x%06x (is the flash "
                             "write-protected there?): the journal stays...",
                             range.address, range.address + static_cast<std::uint32_t>(range.bytes.size()) - 1));
        return kStatusJournal;
    }
    restored = true;
    log(remove(journalFile) ? wxString("The kept bytes are back in the flash and read back equal; their journal "
                                       "is removed...")
                            : wxString("The kept bytes are back in the flash and read back equal..."));
    return FT_OK;
}

bool KeptBytes::zeroedIn(const KeptRange& range, const Journal& journal) {
    // A kept byte is its own floor unless the run was to program it to 0 first.
    for (const KeptRange& floor : journal.floors) {
        for (std::uint32_t i = 0; i < range.bytes.size(); ++i) {
            const std::uint32_t at = range.address + i;
            if (at < floor.address || at - floor.address >= floor.bytes.size()) continue;
            if ((floor.bytes[at - floor.address] & range.bytes[i]) != range.bytes[i]) return true;
        }
    }
    return false;
}

bool KeptBytes::eraseAndWriteBack(const KeptRange& range, const Journal& journal) {
    const std::uint32_t first = range.address / kSectorSize * kSectorSize;
    const auto end = static_cast<std::uint32_t>(range.address + range.bytes.size());
    for (std::uint32_t sector = first; sector < end; sector += kSectorSize) {
        log(wxString::Format("The sector at 0x%06x is erased first, as that run meant to...", sector));
        writingBack = true;
        if (module.flash().eraseSector(sector) != FT_OK) return false;
        for (const KeptRange& kept : journal.kept) {
            const auto keptEnd = static_cast<std::uint32_t>(kept.address + kept.bytes.size());
            if (kept.address >= sector + kSectorSize || keptEnd <= sector) continue;
            if (rewriteRange(kept, true) != Rewrite::Written) return false;
        }
    }
    return true;
}

wxString KeptBytes::nothingErased() const {
    return restored ? wxString("nothing was erased but for the sectors where an earlier run's kept bytes went back")
                    : wxString("nothing was erased");
}

bool KeptBytes::remove(const std::filesystem::path& journalFile) {
    std::string problem;
    if (kept_journal::remove(journalFile, problem)) return true;
    log(wxString::Format("The journal %s could not be removed (%s): the next run finds the bytes in place...",
                         shownPath(journalFile), shown::text(problem)));
    return false;
}

FT_STATUS KeptBytes::save(const std::vector<KeptRange>& kept, const std::uint8_t* image, std::uint32_t imageAddress,
                          std::uint32_t imageLength, const std::vector<std::uint32_t>& zeroedFirst) {
    if (kept.empty()) return FT_OK;
    Journal journal{key, kept, {}};
    if (const FT_STATUS read = readFloors(kept, image, imageAddress, imageLength, zeroedFirst, journal.floors);
        read != FT_OK) {
        log("Unable to read the sectors of the bytes to keep, " + nothingErased() + "...");
        return read;
    }
    std::string problem;
    std::filesystem::path saved;
    if (!kept_journal::save(journal, saved, problem)) {
        log(wxString::Format("The bytes to keep could not be saved in %s (%s): %s...",
                             shownPath(kept_journal::fileFor(key)), shown::text(problem), nothingErased()));
        return kStatusJournal;
    }
    file = saved;
    // Held while this run may need it, so that no other run takes it for its own.
    bool held = false;
    hold.take(kept_journal::pathBytes(file), held);
    return FT_OK;
}

void KeptBytes::settle(const std::vector<KeptRange>& ranges, bool verified, bool moduleLost) {
    if (file.empty()) return;
    bool inPlace = !moduleLost;
    bool wroteBack = false;
    // A failed step may leave an erase or a page program under way: a busy flash reads
    // 0xff, which would pass for the floors, and ignores a page program.
    if (inPlace && !verified && !ranges.empty() && module.flash().waitWhileBusy() != FT_OK) inPlace = false;
    for (const KeptRange& range : ranges) {
        if (!inPlace || verified) break;
        const Rewrite result = rewriteRange(range, false);
        inPlace = result == Rewrite::Equal || result == Rewrite::Written;
        wroteBack = wroteBack || result == Rewrite::Written;
    }
    const std::filesystem::path journalFile = file;
    if (!inPlace) {
        log(wxString::Format("The %u bytes kept (%s) may be erased and are not written back: they are saved in "
                             "%s, and the next run on this module writes them back...",
                             byteCount(ranges), rangesText(ranges), shownPath(journalFile)));
        hold.release();  // the journal stays for the next run
        return;
    }
    if (wroteBack) {
        log(wxString::Format("The %u bytes kept (%s) were written back and read back equal...", byteCount(ranges),
                             rangesText(ranges)));
    }
    release();
    remove(journalFile);
}

std::string KeptBytes::waitingFor(const DeviceEntry& chosen, const std::string& flashId) {
    const JournalKey waiting{chosen.serialBytes, chosen.location, flashId};
    const std::vector<std::filesystem::path> found = kept_journal::find(waiting);
    return found.empty() ? "" : kept_journal::pathBytes(found.front());
}
