// The two SPI primitives: one MPSSE data command each, SPI mode 0, MSB first.
#include "engine/vornaconfig.h"

namespace {

constexpr std::uint8_t kClockBytesOutFallingEdge = 0x11;
constexpr std::uint8_t kClockBytesInRisingEdge = 0x20;
constexpr std::uint8_t kSendImmediate = 0x87;
constexpr std::uint8_t kClockBytesNoData = 0x8F;
constexpr std::uint32_t kMaxTransfer = 65536;

bool lengthEncodable(std::uint32_t length) {
    return length >= 1 && length <= kMaxTransfer;
}

std::uint8_t lengthLow(std::uint32_t length) {
    return static_cast<std::uint8_t>((length - 1) & 0xFF);
}

std::uint8_t lengthHigh(std::uint32_t length) {
    return static_cast<std::uint8_t>(((length - 1) >> 8) & 0xFF);
}

}  // namespace

FT_STATUS vornaConfig::WriteBytes(const std::uint8_t* bytes, std::uint32_t length) {
    if (!lengthEncodable(length)) return FT_INVALID_PARAMETER;
    const std::uint8_t header[] = {kClockBytesOutFallingEdge, lengthLow(length),
                                   lengthHigh(length)};
    std::uint32_t written = 0;
    FT_STATUS status = rawWrite(header, sizeof header, written);
    if (status != FT_OK) {
        logMessage("WriteBytes 1 failed with : " + wxString::Format(" %x", status));
        // Without its header the data would be taken for MPSSE commands.
        return status;
    }
    if (written < sizeof header) return FT_OTHER_ERROR;
    status = rawWrite(bytes, length, written);
    if (status != FT_OK) {
        logMessage("WriteBytes 2 failed with : " + wxString::Format(" %x", status));
        return status;
    }
    if (written < length) return FT_OTHER_ERROR;
    return FT_OK;
}

FT_STATUS vornaConfig::queueRead(std::uint32_t length) {
    if (!lengthEncodable(length)) return FT_INVALID_PARAMETER;
    const std::uint8_t command[] = {kClockBytesInRisingEdge, lengthLow(length), lengthHigh(length)};
    std::uint32_t written = 0;
    return rawWrite(command, sizeof command, written);
}

FT_STATUS vornaConfig::queueIdleClocks(std::uint32_t bytes) {
    if (!lengthEncodable(bytes)) return FT_INVALID_PARAMETER;
    const std::uint8_t command[] = {kClockBytesNoData, lengthLow(bytes), lengthHigh(bytes)};
    std::uint32_t written = 0;
    return rawWrite(command, sizeof command, written);
}

FT_STATUS vornaConfig::collectReads(std::uint8_t* buffer, std::uint32_t length) {
    std::uint32_t written = 0;
    FT_STATUS status = rawWrite(&kSendImmediate, 1, written);
    if (status != FT_OK) return status;
    std::uint32_t received = 0;
    status = readExact(buffer, length, received);
    if (status != FT_OK) return status;
    return received < length ? FT_OTHER_ERROR : FT_OK;
}

FT_STATUS vornaConfig::ReadBytes(std::uint8_t* buffer, std::uint32_t length) {
    if (!lengthEncodable(length)) return FT_INVALID_PARAMETER;
    const std::uint8_t command[] = {kClockBytesInRisingEdge, lengthLow(length),
                                    lengthHigh(length), kSendImmediate};
    std::uint32_t written = 0;
    const FT_STATUS commandStatus = rawWrite(command, sizeof command, written);
    if (commandStatus != FT_OK) {
        logMessage("WriteBytes 1 failed with : " + wxString::Format(" %x", commandStatus));
        // No answer can come for a command that did not go out whole.
        return commandStatus;
    }
    if (written < sizeof command) return FT_OTHER_ERROR;

    std::uint32_t received = 0;
    const FT_STATUS status = readExact(buffer, length, received);
    if (status != FT_OK) return status;
    if (received < length) return FT_OTHER_ERROR;
    return FT_OK;
}
