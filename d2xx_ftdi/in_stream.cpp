#include "d2xx_ftdi/in_stream.h"

#include <ftdi.h>

#include <algorithm>

namespace {

constexpr std::size_t kModemStatusBytes = 2;  // at the head of every packet the chip sends
// How long a stop waits for the cancelled transfer to come back. libusb hands a
// cancelled transfer back within a few milliseconds; one that never comes back is
// left allocated rather than freed under the host controller.
constexpr std::chrono::milliseconds kStopWait(1000);

timeval timevalOf(std::chrono::microseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    return {static_cast<time_t>(seconds.count()), static_cast<suseconds_t>((wait - seconds).count())};
}

}  // namespace

InStream::~InStream() {
    stop();
}

bool InStream::start(libusb_context* context, ftdi_context* ftdi, std::size_t transferSize) {
    if (inFlight) return true;
    events = context;
    packetSize = ftdi->max_packet_size;
    if (transfer == nullptr) transfer = libusb_alloc_transfer(0);
    if (transfer == nullptr || packetSize <= kModemStatusBytes) return false;
    buffer.assign(transferSize, 0);
    // No time-out: the chip answers every latency period, with its status alone if
    // it has nothing to send.
    libusb_fill_bulk_transfer(transfer, ftdi->usb_dev, static_cast<unsigned char>(ftdi->out_ep), buffer.data(),
                              static_cast<int>(buffer.size()), &InStream::completed, this, 0);
    stopping = false;
    broken = false;
    return submit();
}

bool InStream::submit() {
    inFlight = libusb_submit_transfer(transfer) == LIBUSB_SUCCESS;
    if (!inFlight) broken = true;
    return inFlight;
}

void InStream::stop() {
    if (transfer == nullptr) return;
    if (inFlight) {
        stopping = true;
        libusb_cancel_transfer(transfer);  // NOT_FOUND: it has completed and waits to be reaped
        const auto deadline = std::chrono::steady_clock::now() + kStopWait;
        while (inFlight && std::chrono::steady_clock::now() < deadline) {
            poll(std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()));
        }
        if (inFlight) {
            transfer = nullptr;  // still the host controller's: never freed
            return;
        }
    }
    libusb_free_transfer(transfer);
    transfer = nullptr;
}

bool InStream::poll(std::chrono::microseconds wait) {
    if (events == nullptr) return false;
    timeval tv = timevalOf(wait);
    arrived = 0;
    return libusb_handle_events_timeout_completed(events, &tv, &arrived) == LIBUSB_SUCCESS;
}

// The transfer holds whole packets, each headed by the chip's two status bytes.
void InStream::take(const libusb_transfer& done) {
    for (int at = 0; at < done.actual_length; at += static_cast<int>(packetSize)) {
        const int packetEnd = std::min(done.actual_length, at + static_cast<int>(packetSize));
        const int dataStart = at + static_cast<int>(kModemStatusBytes);
        if (dataStart < packetEnd) received.insert(received.end(), done.buffer + dataStart, done.buffer + packetEnd);
    }
}

void LIBUSB_CALL InStream::completed(libusb_transfer* done) {
    auto* stream = static_cast<InStream*>(done->user_data);
    stream->arrived = 1;
    stream->inFlight = false;
    switch (done->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            stream->take(*done);
            if (!stream->stopping) stream->submit();
            break;
        case LIBUSB_TRANSFER_CANCELLED:
            stream->take(*done);  // whatever came before the cancel is the chip's too
            break;
        default:
            stream->broken = true;  // no device, a stall, an error: the channel is gone
    }
}
