// Opening a channel, bringing it into MPSSE mode, and moving raw bytes.
#include <chrono>
#include <vector>

#include "d2xx/cd2xx.h"

namespace {

constexpr std::uint32_t kPurgeBoth = FT_PURGE_RX | FT_PURGE_TX;
constexpr std::uint32_t kUsbInTransferSize = 65536;
constexpr std::uint32_t kReadTimeoutMs = 0;
constexpr std::uint32_t kWriteTimeoutMs = 5000;
constexpr std::uint8_t kLatencyTimerMs = 1;
constexpr std::uint8_t kMpsseOutputMask = 0x03;
// How long readExact waits for the awaited bytes before giving up.
constexpr std::chrono::seconds kReadExactTimeout{5};

}  // namespace

FT_STATUS cd2xx::openByIndex(int d2xxIndex) {
    if (!wholeLibrary) return entryMissing("FT_Open");
    outOfStep = false;
    resetReported = false;
    return FT_Open(d2xxIndex, &deviceHandle);
}

FT_STATUS cd2xx::openByLocation(std::uint32_t location) {
    if (!wholeLibrary) return entryMissing("FT_OpenEx");
    outOfStep = false;
    resetReported = false;
    // D2XX takes the location itself where it takes a string's address otherwise.
    void* key = reinterpret_cast<void*>(static_cast<std::uintptr_t>(location));
    return FT_OpenEx(key, FT_OPEN_BY_LOCATION, &deviceHandle);
}

FT_STATUS cd2xx::openedSerial(std::string& serial) {
    if (!wholeLibrary) return entryMissing("FT_GetDeviceInfo");
    FT_DEVICE type = 0;
    std::uint32_t id = 0;
    FT_DEVICE_LIST_INFO_NODE node{};  // room for the serial and the description, as in the list
    const FT_STATUS status = FT_GetDeviceInfo(deviceHandle, &type, &id, node.SerialNumber, node.Description, nullptr);
    node.SerialNumber[sizeof node.SerialNumber - 1] = '\0';
    if (status == FT_OK) serial = node.SerialNumber;
    return status;
}

void cd2xx::closeDevice() {
    if (deviceHandle == nullptr) return;
    if (FT_Close != nullptr) FT_Close(deviceHandle);
    deviceHandle = nullptr;
    outOfStep = false;
}

FT_STATUS cd2xx::rawWrite(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& written) {
    written = 0;
    if (!wholeLibrary) return entryMissing("FT_Write");
    // D2XX takes a non-const buffer but does not change it.
    const FT_STATUS status = FT_Write(deviceHandle, const_cast<std::uint8_t*>(bytes), length, &written);
    if (status != FT_OK || written != length) markOutOfStep();
    return status;
}

void cd2xx::markOutOfStep() {
    if (outOfStep || deviceHandle == nullptr) return;
    outOfStep = true;
    // Often a passing fault the run gets over: said once per open, and not as an error.
    if (resetReported) return;
    resetReported = true;
    logMessage("A transfer failed or was cut short: the command under way is dropped and the channel set up again..");
}

FT_STATUS cd2xx::purgeBoth() {
    if (!wholeLibrary) return entryMissing("FT_SetBitMode");
    return FT_Purge(deviceHandle, kPurgeBoth);
}

FT_STATUS cd2xx::restartMpsse() {
    const FT_STATUS status = FT_SetBitMode(deviceHandle, 0x00, FT_BITMODE_RESET);
    return status == FT_OK ? FT_SetBitMode(deviceHandle, kMpsseOutputMask, FT_BITMODE_MPSSE) : status;
}

FT_STATUS cd2xx::writeNow(const std::uint8_t* bytes, std::uint32_t length) {
    std::uint32_t written = 0;
    const FT_STATUS status = FT_Write(deviceHandle, const_cast<std::uint8_t*>(bytes), length, &written);
    if (status != FT_OK) return status;
    return written == length ? FT_OK : FT_IO_ERROR;
}

FT_STATUS cd2xx::readExact(std::uint8_t* buffer, std::uint32_t length, std::uint32_t& received) {
    received = 0;
    // FT_GetQueueStatus comes after FT_Read in the table: resolved means both are.
    if (!wholeLibrary) return entryMissing("FT_GetQueueStatus");
    const auto deadline = std::chrono::steady_clock::now() + kReadExactTimeout;
    for (;;) {
        std::uint32_t waiting = 0;
        const FT_STATUS queried = FT_GetQueueStatus(deviceHandle, &waiting);
        if (queried != FT_OK) {
            markOutOfStep();  // the answer is still owed and would be taken for the next one
            return queried;
        }
        if (waiting >= length) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            logMessage(wxString::Format("Error : Timed out after %d s waiting for data from the device..",
                                        static_cast<int>(kReadExactTimeout.count())));
            markOutOfStep();  // the answer may still come and would be taken for the next one
            return kStatusTimedOut;
        }
    }
    const FT_STATUS status = FT_Read(deviceHandle, buffer, length, &received);
    if (status != FT_OK || received != length) markOutOfStep();
    return status;
}

FT_STATUS cd2xx::readLate(std::uint8_t* buffer, std::uint32_t length, std::uint32_t timeoutMs,
                          std::uint32_t& received) {
    received = 0;
    if (!wholeLibrary) return entryMissing("FT_SetTimeouts");
    FT_STATUS status = FT_SetTimeouts(deviceHandle, timeoutMs, kWriteTimeoutMs);
    if (status == FT_OK) status = FT_Read(deviceHandle, buffer, length, &received);
    const FT_STATUS restored = FT_SetTimeouts(deviceHandle, kReadTimeoutMs, kWriteTimeoutMs);
    if (status == FT_OK) status = restored;
    if (status != FT_OK || received != length) markOutOfStep();  // the answer may still come
    if (status == FT_OK && received != length) status = kStatusTimedOut;
    return status;
}

bool cd2xx::answers() {
    if (deviceHandle == nullptr || !wholeLibrary) return false;
    std::uint32_t waiting = 0;
    return FT_GetQueueStatus(deviceHandle, &waiting) == FT_OK;
}

FT_STATUS cd2xx::discardWaitingBytes(std::uint32_t count) {
    std::vector<std::uint8_t> scratch(count);
    std::uint32_t received = 0;
    const FT_STATUS status = FT_Read(deviceHandle, scratch.data(), count, &received);
    if (status != FT_OK) return status;
    return received == count ? FT_OK : FT_OTHER_ERROR;
}

FT_STATUS cd2xx::drainReadQueue() {
    if (!wholeLibrary) return entryMissing("FT_GetQueueStatus");
    std::uint32_t waiting = 0;
    const FT_STATUS status = FT_GetQueueStatus(deviceHandle, &waiting);
    if (status != FT_OK) return status;
    if (waiting == 0) return FT_OK;
    return discardWaitingBytes(waiting);
}

FT_STATUS cd2xx::InitMPSSE() {
    // FT_SetLatencyTimer is the last entry resolved: when it is there, all are.
    if (!wholeLibrary) return entryMissing("FT_SetLatencyTimer");

    const auto failed = [this](FT_STATUS status, const char* message) {
        logMessage(message);
        // The channel may be in no known mode: the next write sets MPSSE mode up again.
        outOfStep = true;
        return status;
    };
    FT_STATUS status = FT_ResetDevice(deviceHandle);
    if (status != FT_OK) return failed(status, "Error : FT_ResetDevice failed..");
    status = FT_Purge(deviceHandle, kPurgeBoth);
    if (status != FT_OK) return failed(status, "Error : FT_Purge failed..");

    std::uint32_t waiting = 0;
    status = FT_GetQueueStatus(deviceHandle, &waiting);
    if (status != FT_OK) return failed(status, "Error : Could not clear read buffer..");
    // Whatever still waits is stale: left there, it would be taken for an answer.
    if (waiting > 0) status = discardWaitingBytes(waiting);
    if (status != FT_OK) return failed(status, "Error : Could not clear read buffer..");

    status = FT_SetUSBParameters(deviceHandle, kUsbInTransferSize, kUsbOutTransferSize);
    if (status != FT_OK) return failed(status, "Error : FT_SetUSBParameters failed..");
    status = FT_SetChars(deviceHandle, 0, 0, 0, 0);
    if (status != FT_OK) return failed(status, "Error : FT_SetChars failed..");
    status = FT_SetTimeouts(deviceHandle, kReadTimeoutMs, kWriteTimeoutMs);
    if (status != FT_OK) return failed(status, "Error : FT_SetTimeouts failed..");
    status = FT_SetLatencyTimer(deviceHandle, kLatencyTimerMs);
    if (status != FT_OK) return failed(status, "Error : FT_SetLatencyTimer failed..");
    status = FT_SetFlowControl(deviceHandle, FT_FLOW_RTS_CTS, 0, 0);
    if (status != FT_OK) return failed(status, "Error : FT_SetFlowControl failed..");
    status = FT_SetBitMode(deviceHandle, 0x00, FT_BITMODE_RESET);
    if (status != FT_OK) return failed(status, "Error : MPSSE Reset failed..");
    status = FT_SetBitMode(deviceHandle, kMpsseOutputMask, FT_BITMODE_MPSSE);
    if (status != FT_OK) return failed(status, "Error : Call to FT_SetBitmode with MODE failed..");
    return FT_OK;
}
