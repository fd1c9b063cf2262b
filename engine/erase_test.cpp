#include "engine/erase_test.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/flash_codes.h"
#include "engine/outcomes.h"

namespace {

// The largest erase an SFDP may describe: the window read around the sector.
constexpr std::uint32_t kWindow = 256u << 10;
constexpr std::uint8_t kMark = 0x00;

struct Window {
    std::uint32_t start = 0;
    std::vector<std::uint8_t> bytes;
    std::uint32_t end() const { return start + static_cast<std::uint32_t>(bytes.size()); }
};

// The aligned 256 KiB around the sector, and the sectors on either side of it.
Window windowAround(const EraseTestPlace& place) {
    Window window;
    const std::uint32_t block = place.sector / kWindow * kWindow;
    window.start = std::min(block, place.sector >= kSectorSize ? place.sector - kSectorSize : 0);
    const std::uint64_t end = std::max<std::uint64_t>(block + std::uint64_t{kWindow}, place.sector + 2ull * kSectorSize);
    window.bytes.resize(std::min<std::uint64_t>(end, place.flashSize) - window.start);
    return window;
}

constexpr std::uint32_t kWordBytes = 4;

bool kept(const EraseTestPlace& place, std::uint32_t word) {
    return std::any_of(place.kept.begin(), place.kept.end(), [word](const std::pair<std::uint32_t, std::uint32_t>& range) {
        return word < range.first + range.second && range.first < word + kWordBytes;
    });
}

// The words of the image's own bytes in the sector's first and last page.
std::vector<std::uint32_t> wordsToMark(const EraseTestPlace& place) {
    std::vector<std::uint32_t> words;
    for (const std::uint32_t page : {place.sector, place.sector + kSectorSize - kPageSize}) {
        for (std::uint32_t word = page; word < page + kPageSize; word += kWordBytes) {
            const bool image = word >= place.imageStart && word + kWordBytes <= place.imageEnd;
            if (image && !kept(place, word) && std::find(words.begin(), words.end(), word) == words.end()) {
                words.push_back(word);
            }
        }
    }
    return words;
}

// Each marked page programmed once: 0 in the marked words, 0xff (no change) elsewhere.
FT_STATUS markWords(FlashPart& flash, const std::vector<std::uint32_t>& words, Window& expected) {
    std::vector<std::uint32_t> pages;
    for (const std::uint32_t word : words) {
        const std::uint32_t page = word / kPageSize * kPageSize;
        if (std::find(pages.begin(), pages.end(), page) == pages.end()) pages.push_back(page);
    }
    for (const std::uint32_t page : pages) {
        std::vector<std::uint8_t> marks(kPageSize, flash::kErasedByte);
        for (const std::uint32_t word : words) {
            if (word / kPageSize * kPageSize != page) continue;
            std::fill_n(marks.begin() + (word - page), kWordBytes, kMark);
            std::fill_n(expected.bytes.begin() + (word - expected.start), kWordBytes, kMark);
        }
        if (const FT_STATUS status = flash.pageProgram(marks.data(), page, kPageSize); status != FT_OK) return status;
    }
    return FT_OK;
}

bool runErases(const EraseTestPlace& place, std::uint32_t at) {
    const std::uint32_t sector = at / kSectorSize * kSectorSize;
    return std::find(place.runErases.begin(), place.runErases.end(), sector) != place.runErases.end();
}

// A sector the run erases counts as taken by the erase only when it held data (bytes
// that read the same twice, not erased) and reads wholly erased now: weak bits an
// earlier erase left there read at random, and prove nothing.
constexpr std::uint32_t kHeldBytes = 64;

using Span = std::pair<std::uint32_t, std::uint32_t>;  // first and last address

// What the erase changed in one sector beside the tried one, if anything: in a sector
// the run does not erase, every byte that read the same twice before and differs now.
std::optional<Span> changedIn(const EraseTestPlace& place, std::uint32_t sector, const Window& before,
                              const Window& again, const Window& after) {
    if (std::find(place.weak.begin(), place.weak.end(), sector) != place.weak.end()) return std::nullopt;
    const std::uint32_t at = sector - before.start;
    if (runErases(place, sector)) {
        std::uint32_t held = 0;
        for (std::uint32_t i = at; i < at + kSectorSize; ++i) {
            if (after.bytes[i] != flash::kErasedByte) return std::nullopt;
            if (before.bytes[i] == again.bytes[i] && before.bytes[i] != flash::kErasedByte) ++held;
        }
        if (held < kHeldBytes) return std::nullopt;
        return Span{sector, sector + kSectorSize - 1};
    }
    std::optional<Span> span;
    for (std::uint32_t i = at; i < at + kSectorSize; ++i) {
        if (before.bytes[i] == after.bytes[i] || before.bytes[i] != again.bytes[i]) continue;
        if (!span) span = Span{before.start + i, before.start + i};
        span->second = before.start + i;
    }
    return span;
}

// The ranges the erase changed outside the tried sector, those next to each other as one.
std::vector<Span> changedAround(const EraseTestPlace& place, const Window& before, const Window& again,
                                const Window& after) {
    std::vector<Span> spans;
    for (std::uint32_t sector = before.start; sector < before.end(); sector += kSectorSize) {
        if (sector == place.sector) continue;
        const std::optional<Span> span = changedIn(place, sector, before, again, after);
        if (!span) continue;
        if (!spans.empty() && spans.back().second + 1 == span->first) {
            spans.back().second = span->second;
        } else {
            spans.push_back(*span);
        }
    }
    return spans;
}

// Puts the bytes read first back where the erase took them, page by page.
bool writeBack(FlashPart& flash, const Window& original, const Window& after, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t page = from / kPageSize * kPageSize; page < to; page += kPageSize) {
        const auto offset = page - original.start;
        const bool differs = !std::equal(original.bytes.begin() + offset, original.bytes.begin() + offset + kPageSize,
                                         after.bytes.begin() + offset);
        if (!differs) continue;
        if (flash.pageProgram(original.bytes.data() + offset, page, kPageSize) != FT_OK) return false;
    }
    Window check = original;
    if (flash.read(check.bytes.data(), check.start, static_cast<std::uint32_t>(check.bytes.size())) != FT_OK) return false;
    return std::equal(original.bytes.begin() + (from - original.start), original.bytes.begin() + (to - original.start),
                      check.bytes.begin() + (from - original.start));
}

}  // namespace

std::vector<std::uint32_t> markedWords(const EraseTestPlace& place) { return wordsToMark(place); }

std::vector<std::uint32_t> sectorsAround(const EraseTestPlace& place) {
    const Window window = windowAround(place);
    std::vector<std::uint32_t> sectors;
    for (std::uint32_t sector = window.start; sector < window.end(); sector += kSectorSize) {
        if (sector != place.sector && !runErases(place, sector)) sectors.push_back(sector);
    }
    return sectors;
}

EraseTestOutcome testSectorErase(FlashPart& flash, const EraseTestPlace& place) {
    EraseTestOutcome outcome;
    const auto readWindow = [&flash](Window& window) {
        return flash.read(window.bytes.data(), window.start, static_cast<std::uint32_t>(window.bytes.size()));
    };
    Window original = windowAround(place);
    Window again = original;
    if ((outcome.status = readWindow(original)) != FT_OK || (outcome.status = readWindow(again)) != FT_OK) {
        return outcome;
    }
    Window expected = original;
    if ((outcome.status = markWords(flash, wordsToMark(place), expected)) != FT_OK) return outcome;
    if ((outcome.status = flash.eraseSector(place.sector)) != FT_OK) return outcome;
    Window after = original;
    if ((outcome.status = readWindow(after)) != FT_OK) return outcome;
    const auto sectorBegin = after.bytes.begin() + (place.sector - after.start);
    const auto firstLeft = std::find_if(sectorBegin, sectorBegin + kSectorSize,
                                        [](std::uint8_t b) { return b != flash::kErasedByte; });
    if (firstLeft != sectorBegin + kSectorSize) {
        const auto at = static_cast<std::uint32_t>(place.sector + (firstLeft - sectorBegin));
        outcome.status = kStatusEraseTest;
        outcome.line = wxString::Format("The erase test failed: %s erase 0x%02x takes 64 KiB, but erasing the "
                                        "sector at 0x%06x left 0x%06x unerased: it erases less",
                                        wxString::FromUTF8(place.claim), place.eraseCode, place.sector, at);
        return outcome;
    }
    const std::vector<Span> changed = changedAround(place, expected, again, after);
    if (changed.empty()) {
        outcome.line = wxString::Format("The erase test passed: 0x%02x on the sector at 0x%06x took exactly its "
                                        "64 KiB...",
                                        place.eraseCode, place.sector);
        return outcome;
    }
    wxString ranges;
    bool restored = true;
    for (const Span& span : changed) {
        ranges += wxString::Format("%s0x%06x-0x%06x", ranges.empty() ? "" : " and ", span.first, span.second);
        restored = writeBack(flash, original, after, span.first, span.second + 1) && restored;
    }
    outcome.status = kStatusEraseTest;
    outcome.line = wxString::Format(
        "The erase test failed: %s erase 0x%02x takes 64 KiB, but erasing the sector at 0x%06x also changed %s: "
        "it erases more. %s",
        wxString::FromUTF8(place.claim), place.eraseCode, place.sector, ranges,
        restored ? "Those bytes were written back and read back equal"
                 : "Those bytes could not all be written back here: the run writes them back as it ends, or the "
                   "next run does from its journal");
    return outcome;
}
