#include "engine/mpsse_writer.h"

namespace {

constexpr std::uint8_t kSendImmediate = 0x87;

}  // namespace

FT_STATUS MpsseWriter::write(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& written) {
    written = 0;
    if (!channel.writable()) return channel.rawWrite(bytes, length, written);  // says what is missing
    if (beforeWrite) {
        if (const FT_STATUS status = beforeWrite(); status != FT_OK) return status;
    }
    if (!gathering) return channel.rawWrite(bytes, length, written);
    if (gathered.size() + length > kUsbOutTransferSize) {
        const FT_STATUS status = flush();
        if (status != FT_OK) return status;
    }
    gathered.insert(gathered.end(), bytes, bytes + length);
    written = length;
    return FT_OK;
}

void MpsseWriter::setGathering(bool on) {
    if (!on) flush();
    gathering = on;
}

FT_STATUS MpsseWriter::flush() {
    if (gathered.empty()) return FT_OK;
    std::uint32_t written = 0;
    const std::uint32_t length = static_cast<std::uint32_t>(gathered.size());
    const FT_STATUS status = channel.rawWrite(gathered.data(), length, written);
    gathered.clear();
    if (status != FT_OK) return status;
    return written == length ? FT_OK : FT_IO_ERROR;
}

FT_STATUS MpsseWriter::collect(std::uint8_t* buffer, std::uint32_t length) {
    // The commands that produce the answer go out first.
    FT_STATUS status = flush();
    if (status != FT_OK) return status;
    std::uint32_t received = 0;
    status = channel.readExact(buffer, length, received);
    if (status != FT_OK) return status;
    return received < length ? FT_OTHER_ERROR : FT_OK;
}

FT_STATUS MpsseWriter::collectReads(std::uint8_t* buffer, std::uint32_t length) {
    std::uint32_t written = 0;
    const FT_STATUS status = write(&kSendImmediate, 1, written);
    return status == FT_OK ? collect(buffer, length) : status;
}

FT_STATUS MpsseWriter::collectLateReads(std::uint8_t* buffer, std::uint32_t length, std::chrono::milliseconds timeout) {
    std::uint32_t written = 0;
    FT_STATUS status = write(&kSendImmediate, 1, written);
    if (status == FT_OK) status = flush();
    if (status != FT_OK) return status;
    std::uint32_t received = 0;
    status = channel.readLate(buffer, length, static_cast<std::uint32_t>(timeout.count()), received);
    if (status != FT_OK) return status;
    return received < length ? FT_OTHER_ERROR : FT_OK;
}

FT_STATUS MpsseWriter::drainReadQueue() {
    const FT_STATUS flushed = flush();
    return flushed == FT_OK ? channel.drainReadQueue() : flushed;
}

void MpsseWriter::reset() {
    gathering = false;
    gathered.clear();
}
