// The flash's command set: standard single-wire SPI NOR codes with three address
// bytes, each command framed by chip select low ... high.
#include <chrono>

#include "engine/flash_codes.h"
#include "engine/vornaconfig.h"

using namespace flash;

namespace {

// Far above the flash's worst case for one page (5 ms) or one 64 KiB sector (3 s).
constexpr int kBusyLimitSeconds = 10;
// Far above the worst case of a whole-chip erase (250 s).
constexpr int kChipEraseLimitSeconds = 400;
// DO floating high reads as 0xFF. A flash that is busy with a program or an erase
// never answers that: with every protection bit set it would not have started.
constexpr std::uint8_t kNoAnswer = 0xFF;
constexpr int kNoAnswerLimit = 3;

}  // namespace

FT_STATUS vornaConfig::sendCodeAndAddress(std::uint8_t code, std::uint32_t address) {
    // Bits 31-24 are not sent: the flash sees 24 address bits.
    const std::uint8_t bytes[] = {code, static_cast<std::uint8_t>(address >> 16),
                                  static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>(address)};
    FT_STATUS combined = FT_OK;
    for (const std::uint8_t byte : bytes) combined |= WriteBytes(&byte, 1);
    return combined;
}

FT_STATUS vornaConfig::readIdentification(std::uint8_t* buffer, std::uint8_t count) {
    if (count == 0) return FT_INVALID_PARAMETER;
    chipSelectLow();
    const FT_STATUS status = WriteBytes(&kReadIdentification, 1);
    if (status != FT_OK) return status;
    ReadBytes(buffer, count);
    return chipSelectHigh();
}

FT_STATUS vornaConfig::flashWriteEnable() {
    chipSelectLow();
    WriteBytes(&kWriteEnable, 1);
    return chipSelectHigh();
}

FT_STATUS vornaConfig::flashWriteDisable() {
    chipSelectLow();
    WriteBytes(&kWriteDisable, 1);
    return chipSelectHigh();
}

FT_STATUS vornaConfig::readStatus(std::uint8_t& status) {
    chipSelectLow();
    const FT_STATUS writeStatus = WriteBytes(&kReadStatusRegister, 1);
    if (writeStatus != FT_OK) return writeStatus;
    ReadBytes(&status, 1);
    return chipSelectHigh();
}

FT_STATUS vornaConfig::writeStatus(std::uint8_t value) {
    chipSelectLow();
    const FT_STATUS status = WriteBytes(&kWriteStatusRegister, 1);
    if (status != FT_OK) return status;
    WriteBytes(&value, 1);
    return chipSelectHigh();
}

FT_STATUS vornaConfig::pollWhileBusy(int limitSeconds, bool yield, const char* operation) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    std::uint8_t flashStatus = kBusyBit;
    int noAnswers = 0;
    for (;;) {
        chipSelectLow();
        const FT_STATUS codeStatus = WriteBytes(&kReadStatusRegister, 1);
        if (codeStatus != FT_OK) {
            if (yield) yieldToUi();
            return codeStatus;
        }
        // A failed read leaves the byte as it was: still busy.
        ReadBytes(&flashStatus, 1);
        const FT_STATUS status = chipSelectHigh();
        if (yield) yieldToUi();
        if (status != FT_OK) return status;
        if ((flashStatus & kBusyBit) == 0) return FT_OK;
        noAnswers = flashStatus == kNoAnswer ? noAnswers + 1 : 0;
        if (noAnswers == kNoAnswerLimit) {
            logMessage("The flash does not answer (its status reads 0xff), giving up...");
            return FT_OTHER_ERROR;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            logMessage(wxString::Format("The flash was still busy after %d s of %s, giving up...",
                                        limitSeconds, operation));
            return FT_OTHER_ERROR;
        }
    }
}

FT_STATUS vornaConfig::waitWhileBusy() {
    return pollWhileBusy(kBusyLimitSeconds, true, "erasing or programming");
}

FT_STATUS vornaConfig::readFlash(std::uint8_t* buffer, std::uint32_t address,
                                 std::uint32_t count) {
    setProgressRange(static_cast<std::int32_t>(imageLength));
    return readData(buffer, address, count, true);
}

FT_STATUS vornaConfig::readData(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count,
                                bool reportProgress) {
    drainReadQueue();
    chipSelectLow();
    const FT_STATUS commandStatus = sendCodeAndAddress(kReadData, address);
    if (commandStatus != FT_OK) return commandStatus;

    std::uint32_t remaining = count;
    while (remaining > 0) {
        const std::uint32_t chunk = remaining < kReadChunkSize ? remaining : kReadChunkSize;
        const FT_STATUS status = ReadBytes(buffer, chunk);
        buffer += chunk;
        remaining -= chunk;
        if (status != FT_OK) return status;
        if (!reportProgress) continue;
        setProgress(static_cast<std::int32_t>(imageLength - remaining));
        yieldToUi();
        if (stopRequested && remaining > 0) return reportStopped();
    }
    chipSelectHigh();
    return FT_OK;
}

FT_STATUS vornaConfig::sectorErase(std::uint32_t address) {
    chipSelectLow();
    const FT_STATUS status = sendCodeAndAddress(kSectorErase, address);
    chipSelectHigh();
    return status;
}

FT_STATUS vornaConfig::chipErase() {
    FT_STATUS status = flashWriteEnable();
    if (status != FT_OK) return status;
    chipSelectLow();
    status = WriteBytes(&kChipErase, 1);
    chipSelectHigh();
    if (status != FT_OK) return status;
    // No yield: nothing may run while the whole chip erases.
    return pollWhileBusy(kChipEraseLimitSeconds, false, "chip erase");
}

FT_STATUS vornaConfig::pageProgram(const std::uint8_t* bytes, std::uint32_t address,
                                   std::uint32_t count) {
    if (count == 0) return FT_INVALID_PARAMETER;
    if (count > kPageSize) {
        logMessage("Incorrect length requested for page program...");
        count = kPageSize;
    }
    FT_STATUS status = flashWriteEnable();
    if (status != FT_OK) {
        logMessage("flashWriteEnable failed...");
        return status;
    }
    chipSelectLow();
    status = sendCodeAndAddress(kPageProgram, address);
    status |= WriteBytes(bytes, count);
    chipSelectHigh();
    if (status != FT_OK) {
        logMessage("writeToFlash failed...");
        return status;
    }
    return waitWhileBusy();
}
