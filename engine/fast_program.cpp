// The fast Program run: the same flash content, verified the same way, with the
// commands gathered into few USB transactions, a 30 MHz SPI clock, and no work the
// flash does not need.
#include <algorithm>
#include <vector>

#include "engine/flash_codes.h"
#include "engine/vornaconfig.h"

namespace {

constexpr std::uint8_t kErased = flash::kErasedByte;
// Idle clocks at 30 MHz, 8 a byte: 3750 bytes a millisecond. A page takes 0.5 ms to
// program as a rule, up to 5 ms on a slow part; the wait starts just above the rule
// and follows what the flash shows.
constexpr std::uint32_t kFirstPageWait = 2063;  // 0.55 ms
constexpr std::uint32_t kShortestPageWait = 750;  // 0.2 ms
constexpr std::uint32_t kLongestPageWait = 22500;  // 6 ms
// A page refused because the flash was still busy costs a resend of its own, a wait
// too long costs every page: aim for a few refusals.
constexpr double kTargetRefusedShare = 0.05;
constexpr double kPageWaitGain = 0.25;
constexpr std::size_t kPagesPerBatch = 16;
constexpr std::uint32_t kSectorProbeSize = 4096;

bool allErased(const std::uint8_t* bytes, std::uint32_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == kErased; });
}

}  // namespace

// Sectors and pages are named by their offset in the image; the flash address adds
// the image's own.
FT_STATUS vornaConfig::writeSector(std::uint32_t offset, bool erase) {
    if (erase) {
        const FT_STATUS status = part.eraseSector(imageAddress + offset);
        if (status != FT_OK) return status;
    }
    std::vector<std::uint32_t> pages;
    const std::uint32_t end = std::min(offset + kSectorSize, imageLength);
    for (std::uint32_t page = offset; page < end; page += kPageSize) {
        // An erased flash already holds 0xFF.
        if (!allErased(imageBuffer.get() + page, std::min(kPageSize, end - page))) pages.push_back(page);
    }
    return programPagesPipelined(pages);
}

FT_STATUS vornaConfig::queuePageProgram(std::uint32_t page) {
    const std::uint32_t count = std::min(kPageSize, imageLength - page);
    const FT_STATUS status = part.queuePageProgram(imageBuffer.get() + page, imageAddress + page, count);
    return status == FT_OK ? bus.queueIdleClocks(pageWaitClockBytes) : status;
}

void vornaConfig::adaptPageWait(std::size_t refused, std::size_t sent) {
    const double share = static_cast<double>(refused) / static_cast<double>(sent);
    const double wait = pageWaitClockBytes * (1 + (share - kTargetRefusedShare) * kPageWaitGain);
    pageWaitClockBytes = static_cast<std::uint32_t>(
        std::clamp(wait, static_cast<double>(kShortestPageWait), static_cast<double>(kLongestPageWait)));
}

// Pages go out in batches; the answers come back together. Pages the flash refused
// go again one at a time, each waited for, so none is sent a third time.
FT_STATUS vornaConfig::programPagesPipelined(const std::vector<std::uint32_t>& pages) {
    std::uint8_t answers[kPagesPerBatch + 1];
    std::vector<std::uint32_t> refused;
    for (std::size_t next = 0; next < pages.size();) {
        const std::size_t count = std::min(kPagesPerBatch, pages.size() - next);
        FT_STATUS status = FT_OK;
        for (std::size_t k = 0; k < count && status == FT_OK; ++k) status = queuePageProgram(pages[next + k]);
        if (status == FT_OK) status = part.queueStatusRead();  // is the last page done?
        if (status == FT_OK) status = bus.collectReads(answers, static_cast<std::uint32_t>(count + 1));
        if (status != FT_OK) {
            logMessage("pageProgram failed...");
            return status;
        }
        const std::size_t before = refused.size();
        for (std::size_t k = 0; k < count; ++k) {
            if (answers[k] & flash::kBusyBit) refused.push_back(pages[next + k]);
        }
        adaptPageWait(refused.size() - before, count);
        // The next write enable must find the flash idle.
        if (answers[count] & flash::kBusyBit) {
            status = part.waitWhileBusy();
            if (status != FT_OK) return status;
        }
        next += count;
    }
    return programRefusedPages(refused);
}

FT_STATUS vornaConfig::programRefusedPages(const std::vector<std::uint32_t>& pages) {
    for (const std::uint32_t page : pages) {
        const FT_STATUS status =
            part.pageProgram(imageBuffer.get() + page, imageAddress + page, std::min(kPageSize, imageLength - page));
        if (status != FT_OK) {
            logMessage("pageProgram failed...");
            return status;
        }
    }
    return FT_OK;
}

// Reads no more of the sector than decides what it holds: data that is neither the
// image nor erased settles it, and such data shows in the first bytes as a rule. A
// sector is left unerased only on reads of all of it.
FT_STATUS vornaConfig::inspectSector(std::uint32_t offset, std::vector<std::uint8_t>& current, SectorState& state) {
    const std::uint32_t imagePart = std::min(kSectorSize, imageLength - offset);
    bool holdsImage = true;  // the image, and 0xFF behind its end, as a plain run leaves it
    bool erased = true;
    for (std::uint32_t from = 0; from < kSectorSize && (holdsImage || erased);) {
        const std::uint32_t length = from == 0 ? kSectorProbeSize : kSectorSize - from;
        const FT_STATUS status = readData(current.data() + from, imageAddress + offset + from, length, false);
        if (status != FT_OK) return status;
        for (std::uint32_t i = from; i < from + length; ++i) {
            const std::uint8_t expected = i < imagePart ? imageBuffer[offset + i] : kErased;
            holdsImage = holdsImage && current[i] == expected;
            erased = erased && current[i] == kErased;
        }
        from += length;
    }
    if (erased) {
        // Bits an erase cut short by a power loss left weak read 1 or 0 at random, and
        // one read of a nearly erased sector may see every one of them as 1. A second
        // read must agree before the sector is taken for erased.
        const FT_STATUS status = readData(current.data(), imageAddress + offset, kSectorSize, false);
        if (status != FT_OK) return status;
        erased = allErased(current.data(), kSectorSize);
        holdsImage = holdsImage && erased;
        if (!erased) {
            logMessage(wxString::Format("The sector at 0x%06x read erased, then not: an erase cut short left bits "
                                        "in it that read either way, so it is erased again...",
                                        imageAddress + offset));
        }
    }
    state = holdsImage ? SectorState::HoldsImage : erased ? SectorState::Erased : SectorState::OtherData;
    return FT_OK;
}

std::uint32_t vornaConfig::writeChangedSectors(std::uint32_t& written) {
    logMessage("Comparing and writing flash sectors...");
    phaseBegins(RunPhase::Write);
    setProgressRange(static_cast<std::int32_t>(imageLength));
    std::vector<std::uint8_t> current(kSectorSize);
    std::uint32_t unchanged = 0;
    std::uint32_t withoutErase = 0;
    std::uint32_t erased = 0;
    for (std::uint32_t offset = 0; offset < imageLength; offset += kSectorSize) {
        if (!sectorHoldsData(offset)) continue;
        SectorState state = SectorState::OtherData;
        FT_STATUS status = inspectSector(offset, current, state);
        if (status != FT_OK) {
            logMessage("Unable to read from flash device...");
            return status;
        }
        if (state == SectorState::HoldsImage) {
            ++unchanged;
        } else {
            const bool needsErase = state == SectorState::OtherData;
            ++(needsErase ? erased : withoutErase);
            status = writeSector(offset, needsErase);
            if (status != FT_OK) return status;
        }
        const std::uint32_t imagePart = std::min(kSectorSize, imageLength - offset);
        setProgress(static_cast<std::int32_t>(offset + imagePart));
        yieldToUi();
        if (stopRequested && offset + imagePart < imageLength) {
            logMessage(wxString::Format("Written so far: 0x%06x-0x%06x%s; the image's sectors after it are as they "
                                        "were...",
                                        imageAddress, imageAddress + offset + imagePart - 1, leftAloneNote()));
            return reportStopped();
        }
    }
    wxString summary = wxString::Format(
        "Sectors: %u already held the image, %u were programmed without an erase, %u were erased and programmed",
        unchanged, withoutErase, erased);
    if (const std::uint32_t alone = sectorsWithoutData(); alone > 0) {
        summary += wxString::Format(", %u hold no data of the file and were left alone", alone);
    }
    logMessage(summary + "...");
    written = withoutErase + erased;
    return FT_OK;
}

class vornaConfig::FastWrite final : public vornaConfig::WriteStrategy {
public:
    bool needsOpenChannel() const override { return true; }
    void setUpBus(vornaConfig& run) override {
        run.bus.setGathering(true);
        run.bus.useFastClock();
        run.pageWaitClockBytes = kFirstPageWait;
    }
    std::uint32_t write(vornaConfig& run, bool& readAlready) override {
        // Verification, not the writing's own status, gives the verdict, unless the
        // policy stops at the first failure.
        std::uint32_t sectorsWritten = 0;
        const std::uint32_t status = run.writeChangedSectors(sectorsWritten);
        run.stopsAt(status, RunStep::Write);
        // A flash that held the image everywhere was just read whole and left alone.
        readAlready = status == FT_OK && sectorsWritten == 0 && run.sectorsWithoutData() == 0;
        return status;
    }
};

std::uint32_t vornaConfig::programModuleFast(int position) {
    FastWrite fast;
    return runProgram(position, fast);
}
