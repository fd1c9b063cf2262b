// The fast Program run: the same flash content, verified the same way, with the
// commands gathered into few USB transactions, a 30 MHz SPI clock, and no work the
// flash does not need.
#include <algorithm>
#include <vector>

#include "engine/flash_codes.h"
#include "engine/vornaconfig.h"

namespace {

constexpr std::uint8_t kDivideBy5Off = 0x8A;  // 60 MHz base: divisor 0 gives 30 MHz
constexpr std::uint8_t kSetClockDivisor = 0x86;
constexpr std::uint8_t kErased = flash::kErasedByte;
// A page takes 0.5 ms to program as a rule: the status read waits a little longer
// (idle clocks at 30 MHz, 8 a byte) so that it mostly finds the flash done.
constexpr std::uint32_t kPageWaitClockBytes = 2063;  // 0.55 ms
constexpr std::size_t kPagesPerBatch = 16;

bool allErased(const std::uint8_t* bytes, std::uint32_t count) {
    return std::all_of(bytes, bytes + count, [](std::uint8_t b) { return b == kErased; });
}

}  // namespace

FT_STATUS vornaConfig::useFastClock() {
    // The flash reads with 0x03 up to 54 MHz; 30 MHz is the FT2232H's fastest SPI clock.
    const std::uint8_t bytes[] = {kDivideBy5Off, kSetClockDivisor, 0x00, 0x00};
    std::uint32_t written = 0;
    return rawWrite(bytes, sizeof bytes, written);
}

FT_STATUS vornaConfig::writeSector(std::uint32_t address, bool erase) {
    if (erase) {
        const FT_STATUS status = eraseSector(address);
        if (status != FT_OK) return status;
    }
    std::vector<std::uint32_t> pages;
    const std::uint32_t end = std::min(address + kSectorSize, imageLength);
    for (std::uint32_t page = address; page < end; page += kPageSize) {
        // An erased flash already holds 0xFF.
        if (!allErased(imageBuffer.get() + page, std::min(kPageSize, end - page))) pages.push_back(page);
    }
    return programPagesPipelined(pages);
}

FT_STATUS vornaConfig::queuePageProgram(std::uint32_t page) {
    const std::uint32_t count = std::min(kPageSize, imageLength - page);
    flashWriteEnable();
    chipSelectLow();
    FT_STATUS status = sendCodeAndAddress(flash::kPageProgram, page);
    status |= WriteBytes(imageBuffer.get() + page, count);
    chipSelectHigh();
    status |= queueIdleClocks(kPageWaitClockBytes);
    chipSelectLow();
    status |= WriteBytes(&flash::kReadStatusRegister, 1);
    status |= queueRead(1);
    chipSelectHigh();
    return status;
}

// Pages go out in batches, each followed by a status read. A flash still busy
// ignores the next write enable and page program, so the pages after the first busy
// answer are sent again; programming the same bytes twice changes nothing.
FT_STATUS vornaConfig::programPagesPipelined(const std::vector<std::uint32_t>& pages) {
    std::uint8_t answers[kPagesPerBatch];
    for (std::size_t next = 0; next < pages.size();) {
        const std::size_t count = std::min(kPagesPerBatch, pages.size() - next);
        FT_STATUS status = FT_OK;
        for (std::size_t k = 0; k < count; ++k) status |= queuePageProgram(pages[next + k]);
        if (status == FT_OK) status = collectReads(answers, static_cast<std::uint32_t>(count));
        if (status != FT_OK) {
            logMessage("pageProgram failed...");
            return status;
        }
        std::size_t accepted = count;
        for (std::size_t k = 0; k < count; ++k) {
            if (answers[k] & flash::kBusyBit) {
                accepted = k + 1;
                break;
            }
        }
        next += accepted;
        if (answers[accepted - 1] & flash::kBusyBit) {
            status = waitWhileBusy();
            if (status != FT_OK) return status;
        }
    }
    return FT_OK;
}

std::uint32_t vornaConfig::writeChangedSectors() {
    logMessage("Comparing and writing flash sectors...");
    setProgressRange(static_cast<std::int32_t>(imageLength));
    std::vector<std::uint8_t> current(kSectorSize);
    std::uint32_t unchanged = 0;
    std::uint32_t withoutErase = 0;
    std::uint32_t erased = 0;
    for (std::uint32_t address = 0; address < imageLength; address += kSectorSize) {
        FT_STATUS status = readData(current.data(), address, kSectorSize, false);
        if (status != FT_OK) {
            logMessage("Unable to read from flash device...");
            return status;
        }
        // After a plain run the sector holds the image and 0xFF behind its end.
        const std::uint32_t imagePart = std::min(kSectorSize, imageLength - address);
        const bool holdsImage =
            std::equal(current.begin(), current.begin() + imagePart, imageBuffer.get() + address) &&
            allErased(current.data() + imagePart, kSectorSize - imagePart);
        if (holdsImage) {
            ++unchanged;
        } else {
            const bool needsErase = !allErased(current.data(), kSectorSize);
            ++(needsErase ? erased : withoutErase);
            status = writeSector(address, needsErase);
            if (status != FT_OK) return status;
        }
        setProgress(static_cast<std::int32_t>(address + imagePart));
        yieldToUi();
        if (stopRequested && address + imagePart < imageLength) return reportStopped();
    }
    logMessage(wxString::Format(
        "Sectors: %u already held the image, %u were programmed without an erase, %u were erased and programmed...",
        unchanged, withoutErase, erased));
    return FT_OK;
}

std::uint32_t vornaConfig::programModuleFast(int position) {
    const std::uint32_t refusal = checkProgrammable(position);
    if (refusal != FT_OK) return refusal;
    const FT_STATUS opened = openDevice(position);
    if (opened != FT_OK) {
        closeDevice();
        return opened;
    }
    setGathering(true);
    useFastClock();
    controlPinHigh();
    pulseChipSelect();
    // Verification, not the writing's own status, gives the verdict.
    writeChangedSectors();
    return verifyAndClose();
}
