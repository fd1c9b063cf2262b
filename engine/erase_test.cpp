#include "engine/erase_test.h"

#include <algorithm>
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

// The first and last address, in [from, to), where the two differ; none when equal.
std::optional<std::pair<std::uint32_t, std::uint32_t>> changedSpan(const Window& before, const Window& after,
                                                                    std::uint32_t from, std::uint32_t to) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> span;
    for (std::uint32_t at = from; at < to; ++at) {
        if (before.bytes[at - before.start] == after.bytes[at - after.start]) continue;
        if (!span) span = std::make_pair(at, at);
        span->second = at;
    }
    return span;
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

EraseTestOutcome testSectorErase(FlashPart& flash, const EraseTestPlace& place) {
    EraseTestOutcome outcome;
    Window original = windowAround(place);
    if ((outcome.status = flash.read(original.bytes.data(), original.start, static_cast<std::uint32_t>(original.bytes.size()))) != FT_OK) {
        return outcome;
    }
    Window expected = original;
    const std::uint32_t sectorEnd = place.sector + kSectorSize;
    if ((outcome.status = markWords(flash, wordsToMark(place), expected)) != FT_OK) return outcome;
    if ((outcome.status = flash.eraseSector(place.sector)) != FT_OK) return outcome;
    Window after = original;
    if ((outcome.status = flash.read(after.bytes.data(), after.start, static_cast<std::uint32_t>(after.bytes.size()))) != FT_OK) {
        return outcome;
    }
    const auto sectorBegin = after.bytes.begin() + (place.sector - after.start);
    const auto firstLeft = std::find_if(sectorBegin, sectorBegin + kSectorSize,
                                        [](std::uint8_t b) { return b != flash::kErasedByte; });
    if (firstLeft != sectorBegin + kSectorSize) {
        const auto at = static_cast<std::uint32_t>(place.sector + (firstLeft - sectorBegin));
        outcome.status = kStatusEraseTest;
        outcome.line = wxString::Format("The erase test failed: the flash's SFDP says its erase 0x%02x takes 64 KiB, "
                                        "but erasing the sector at 0x%06x left 0x%06x unerased: it erases less",
                                        place.eraseCode, place.sector, at);
        return outcome;
    }
    const auto below = changedSpan(expected, after, after.start, place.sector);
    const auto above = changedSpan(expected, after, sectorEnd, after.end());
    if (!below && !above) {
        outcome.line = wxString::Format("The erase test passed: 0x%02x on the sector at 0x%06x took exactly its "
                                        "64 KiB, as the flash's SFDP says...",
                                        place.eraseCode, place.sector);
        return outcome;
    }
    const std::uint32_t from = below ? below->first : above->first;
    const std::uint32_t to = (above ? above->second : below->second) + 1;
    const bool restored = writeBack(flash, original, after, from, to);
    outcome.status = kStatusEraseTest;
    outcome.line = wxString::Format(
        "The erase test failed: the flash's SFDP says its erase 0x%02x takes 64 KiB, but erasing the sector at "
        "0x%06x also changed 0x%06x-0x%06x: it erases more. %s",
        place.eraseCode, place.sector, from, to - 1,
        restored ? "Those bytes were written back and read back equal"
                 : "Those bytes could not all be written back: they are lost");
    return outcome;
}
