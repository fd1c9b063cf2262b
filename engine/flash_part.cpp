// The flash's command set: standard single-wire SPI NOR codes with three address
// bytes, each command framed by chip select low ... high.
#include "engine/flash_part.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/outcomes.h"
#include "engine/flash_codes.h"

using namespace flash;

namespace {

// A busy wait gives up only well past the datasheet's worst case for what it waits
// for (the part's, or before it is known any part's), and never sooner than 10 s.
constexpr double kBusyLimitMargin = 1.6;
constexpr int kShortestBusyLimitSeconds = 10;
// The wait for an operation an earlier process started: a poll each 10 ms, the host
// asleep in between; the answer comes well within a second.
constexpr std::chrono::milliseconds kEarlierOperationPause{10};
constexpr std::chrono::milliseconds kLateAnswerTimeout{1000};
constexpr double kMillisecondsPerSecond = 1000.0;
constexpr std::uint32_t kReadChunkSize = 32768;  // one read command's bytes at a time
// A flash that is busy with a program or an erase never answers kNoFlashAnswer: with
// every protection bit set it would not have started.
constexpr int kNoAnswerLimit = 3;

SpiFrame command(std::uint8_t code) {
    SpiFrame frame;
    frame.code = code;
    return frame;
}

SpiFrame reading(std::uint8_t code, std::uint8_t* buffer, std::uint32_t count) {
    SpiFrame frame = command(code);
    frame.in = buffer;
    frame.inLength = count;
    return frame;
}

SpiFrame writing(std::uint8_t code, const std::uint8_t* bytes, std::uint32_t count) {
    SpiFrame frame = command(code);
    frame.out = bytes;
    frame.outLength = count;
    return frame;
}

// The status register read, its answer collected with others later.
SpiFrame statusReadLater() {
    SpiFrame frame = command(kReadStatusRegister);
    frame.laterReads = 1;
    return frame;
}

int busyLimitSeconds(double maximumMilliseconds) {
    const double seconds = std::ceil(maximumMilliseconds * kBusyLimitMargin / kMillisecondsPerSecond);
    return std::max(kShortestBusyLimitSeconds, static_cast<int>(seconds));
}

}  // namespace

FT_STATUS FlashPart::readRegister(std::uint8_t code, std::uint8_t* buffer, std::uint32_t count) {
    // A failed read is the command's failure: the caller never sees a made-up answer.
    return bus.transfer({reading(code, buffer, count)});
}

SpiFrame FlashPart::addressed(std::uint8_t standardCode, std::uint8_t FlashPartInfo::*partCode,
                              std::uint32_t address) const {
    SpiFrame frame = command(part == nullptr ? standardCode : part->*partCode);
    frame.address = address;
    frame.addressBytes = part == nullptr ? kThreeAddressBytes : part->addressBytes;
    return frame;
}

FT_STATUS FlashPart::readIdentification(std::uint8_t* buffer, std::uint8_t count) {
    if (count == 0) return FT_INVALID_PARAMETER;
    return readRegister(kReadIdentification, buffer, count);
}

FT_STATUS FlashPart::sendCode(std::uint8_t code) {
    // Chip select rises either way, so that a half-sent code is dropped.
    return bus.transfer({command(code)});
}

FT_STATUS FlashPart::writeEnable() { return sendCode(kWriteEnable); }

FT_STATUS FlashPart::writeDisable() { return sendCode(kWriteDisable); }

FT_STATUS FlashPart::readStatus(std::uint8_t& status) {
    return readStatusRegister(kReadStatusRegister, status);
}

FT_STATUS FlashPart::readStatusRegister(std::uint8_t code, std::uint8_t& status) {
    std::uint8_t answer = 0;
    const FT_STATUS result = readRegister(code, &answer, 1);
    // The caller's byte changes only with a real answer.
    if (result == FT_OK) status = answer;
    return result;
}

FT_STATUS FlashPart::readSecondRegister(std::uint8_t code, std::uint8_t& value) {
    return code == 0 ? FT_OK : readStatusRegister(code, value);
}

FT_STATUS FlashPart::readUniqueId(const FlashPartInfo& info, std::vector<std::uint8_t>& id) {
    id.clear();
    if (info.uniqueIdCode == 0) return FT_OK;
    const std::vector<std::uint8_t> dummy(info.uniqueIdDummyBytes, 0);
    std::vector<std::uint8_t> answer(info.uniqueIdBytes);
    SpiFrame frame = writing(info.uniqueIdCode, dummy.data(), static_cast<std::uint32_t>(dummy.size()));
    frame.in = answer.data();
    frame.inLength = static_cast<std::uint32_t>(answer.size());
    const FT_STATUS status = bus.transfer({frame});
    // A failed read leaves no answer: nothing made up is ever shown; nor is a flash that
    // does not answer the command (the data line left high or low), whose "ID" every
    // such flash would share.
    const bool answered = std::any_of(answer.begin(), answer.end(), [&](std::uint8_t b) { return b != answer.front(); }) ||
                          (answer.front() != flash::kErasedByte && answer.front() != 0);
    if (status == FT_OK && answered) id = answer;
    return status;
}

FT_STATUS FlashPart::readSfdp(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count) {
    constexpr std::uint8_t kDummy = 0;
    std::vector<std::uint8_t> answer(count);
    SpiFrame frame = writing(flash::kReadSfdp, &kDummy, 1);
    frame.addressBytes = kSfdpAddressBytes;
    frame.address = address;
    frame.in = answer.data();
    frame.inLength = count;
    const FT_STATUS status = bus.transfer({frame});
    if (status == FT_OK) std::copy(answer.begin(), answer.end(), buffer);
    return status;
}

FT_STATUS FlashPart::writeStatus(std::uint8_t value, std::optional<std::uint8_t> second) {
    const std::uint8_t both[] = {value, second.value_or(0)};
    return bus.transfer({writing(kWriteStatusRegister, both, second ? sizeof both : 1)});
}

FT_STATUS FlashPart::pollWhileBusy(int limitSeconds, bool hearOwner, const char* operation) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    int noAnswers = 0;
    for (;;) {
        std::uint8_t flashStatus = kBusyBit;
        // Only a status that was read says the flash is done; a failed read ends the wait.
        const FT_STATUS polled = readRegister(kReadStatusRegister, &flashStatus, 1);
        // Heard, not obeyed: the erase or program goes on in the flash whatever is asked.
        if (hearOwner) static_cast<void>(stopIsAsked());
        if (polled != FT_OK) return polled;
        if ((flashStatus & kBusyBit) == 0) return FT_OK;
        if (part != nullptr && (flashStatus & part->errorBits) != 0 && flashStatus != kNoFlashAnswer) {
            return clearFailedOperation(flashStatus);
        }
        noAnswers = flashStatus == kNoFlashAnswer ? noAnswers + 1 : 0;
        if (noAnswers == kNoAnswerLimit) {
            log("The flash does not answer (its status reads 0xff), giving up...");
            return kStatusNoAnswer;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log(wxString::Format("The flash was still busy after %d s of %s, giving up...",
                                        limitSeconds, operation));
            return kStatusStillBusy;
        }
    }
}

FT_STATUS FlashPart::clearFailedOperation(std::uint8_t flashStatus) {
    log(wxString::Format("The flash reports that its %s failed (status 0x%02x); the error is cleared...",
                                      (flashStatus & kProgramErrorBit) ? "program" : "erase", flashStatus));
    FT_STATUS status = sendCode(kClearStatusErrors);
    if (status == FT_OK) status = writeDisable();
    return status == FT_OK ? kStatusFlashError : status;
}

FT_STATUS FlashPart::statusAfterPause(std::uint8_t& flashStatus) {
    FT_STATUS status = bus.queuePause(kEarlierOperationPause);
    if (status == FT_OK) status = bus.transfer({statusReadLater()});
    std::uint8_t answer = kBusyBit;
    if (status == FT_OK) status = bus.mpsse().collectLateReads(&answer, 1, kLateAnswerTimeout);
    if (status == FT_OK) flashStatus = answer;
    return status;
}

FT_STATUS FlashPart::waitOutEarlierOperation(std::uint8_t& flashStatus, bool* waited) {
    if (waited != nullptr) *waited = false;
    // A flash that does not answer is reported by the step that needs it.
    if (flashStatus == kNoFlashAnswer || (flashStatus & kBusyBit) == 0) return FT_OK;
    if (waited != nullptr) *waited = true;
    // A run killed in the middle of an erase leaves the flash busy with it for a while;
    // until it ends, every read answers 0xff. Which part it is cannot be asked yet: the
    // wait allows for the slowest operation of any.
    const int limitSeconds = static_cast<int>(std::ceil(longestOperation().maximum / kMillisecondsPerSecond));
    log(wxString::Format("The flash is still busy with an operation started before this run (status 0x%02x), "
                                "waiting for it to end (at most %d s; Ctrl-C stops the wait)...", flashStatus, limitSeconds));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    int noAnswers = 0;
    while (flashStatus & kBusyBit) {
        if (stopIsAsked()) {
            log("The wait for the flash was stopped: nothing was erased or written...");
            return kStatusStopped;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            log(wxString::Format("The flash was still busy after %d s of an operation started before this "
                                              "run, giving up...",
                                              limitSeconds));
            return kStatusStillBusy;
        }
        if (const FT_STATUS polled = statusAfterPause(flashStatus); polled != FT_OK) return polled;
        noAnswers = flashStatus == kNoFlashAnswer ? noAnswers + 1 : 0;
        if (noAnswers >= kNoAnswerLimit) {
            log("The flash does not answer (its status reads 0xff), giving up...");
            return kStatusNoAnswer;
        }
    }
    return FT_OK;
}

FT_STATUS FlashPart::waitForIdle() {
    std::uint8_t flashStatus = 0;
    const FT_STATUS read = readStatus(flashStatus);
    return read == FT_OK ? waitOutEarlierOperation(flashStatus) : read;
}

FT_STATUS FlashPart::waitWhileBusy() {
    return pollWhileBusy(busyLimitSeconds(slowestStep(part)), true, "erasing or programming");
}

FT_STATUS FlashPart::read(std::uint8_t* buffer, std::uint32_t address, std::uint32_t count,
                          const ChunkDone& chunkDone) {
    // A stale byte left in the queue would be taken for the flash's first one.
    const FT_STATUS drained = bus.mpsse().drainReadQueue();
    if (drained != FT_OK) return drained;
    const FT_STATUS commandStatus = bus.openFrame(addressed(kReadData, &FlashPartInfo::readCode, address));
    if (commandStatus != FT_OK) return commandStatus;

    for (std::uint32_t done = 0; done < count;) {
        const std::uint32_t chunk = std::min(count - done, kReadChunkSize);
        const FT_STATUS status = bus.ReadBytes(buffer + done, chunk);
        done += chunk;
        if (status != FT_OK) return status;
        if (chunkDone && !chunkDone(done) && done < count) {
            // The read ends here: chip select rises, so the next command is one of its own.
            const FT_STATUS raised = bus.chipSelectHigh();
            return raised == FT_OK ? kStatusStopped : raised;
        }
    }
    return bus.chipSelectHigh();
}

FT_STATUS FlashPart::sendSectorErase(std::uint32_t address) {
    return bus.transfer({addressed(kSectorErase, &FlashPartInfo::sectorEraseCode, address)});
}

FT_STATUS FlashPart::eraseSector(std::uint32_t address) {
    const FT_STATUS status =
        bus.transfer({command(kWriteEnable), addressed(kSectorErase, &FlashPartInfo::sectorEraseCode, address)});
    return status == FT_OK ? waitWhileBusy() : status;
}

FT_STATUS FlashPart::chipErase() {
    FT_STATUS status = writeEnable();
    if (status != FT_OK) return status;
    status = sendCode(kChipErase);
    if (status != FT_OK) return status;
    // No yield: nothing may run while the whole chip erases.
    return pollWhileBusy(busyLimitSeconds(slowestChipErase(part)), false, "chip erase");
}

FT_STATUS FlashPart::pageProgram(const std::uint8_t* bytes, std::uint32_t address, std::uint32_t count) {
    if (count == 0) return FT_INVALID_PARAMETER;
    if (count > kPageSize) {
        log("Incorrect length requested for page program...");
        count = kPageSize;
    }
    std::size_t failed = 0;
    const FT_STATUS status = bus.transfer({command(kWriteEnable), pageProgramFrame(bytes, address, count)}, &failed);
    if (status != FT_OK) {
        log(failed == 0 ? "flashWriteEnable failed..." : "writeToFlash failed...");
        return status;
    }
    return waitWhileBusy();
}

FT_STATUS FlashPart::queueStatusRead() { return bus.transfer({statusReadLater()}); }

// The status read before the page tells whether the flash takes it: busy then, it
// ignores the write enable and with it the page program.
FT_STATUS FlashPart::queuePageProgram(const std::uint8_t* bytes, std::uint32_t address, std::uint32_t count) {
    return bus.transfer({statusReadLater(), command(kWriteEnable), pageProgramFrame(bytes, address, count)});
}

SpiFrame FlashPart::pageProgramFrame(const std::uint8_t* bytes, std::uint32_t address, std::uint32_t count) const {
    SpiFrame frame = addressed(kPageProgram, &FlashPartInfo::pageProgramCode, address);
    frame.out = bytes;
    frame.outLength = count;
    return frame;
}
