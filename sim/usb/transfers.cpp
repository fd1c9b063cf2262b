// Control, bulk and asynchronous transfers: FTDI's vendor requests, the MPSSE
// stream out, and packets in with their modem-status bytes.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "sim/trace.h"
#include "sim/usb/usb_door.h"

using namespace vornasim;
using namespace vornasim::usb;

namespace {

// FTDI's vendor requests (bRequest); wIndex names the interface, 1 for A.
constexpr std::uint8_t kReset = 0x00;
constexpr std::uint8_t kModemControl = 0x01;
constexpr std::uint8_t kFlowControl = 0x02;
constexpr std::uint8_t kBaudRate = 0x03;
constexpr std::uint8_t kDataCharacteristics = 0x04;
constexpr std::uint8_t kPollModemStatus = 0x05;
constexpr std::uint8_t kEventChar = 0x06;
constexpr std::uint8_t kErrorChar = 0x07;
constexpr std::uint8_t kSetLatency = 0x09;
constexpr std::uint8_t kGetLatency = 0x0A;
constexpr std::uint8_t kSetBitMode = 0x0B;
constexpr std::uint8_t kReadPins = 0x0C;
constexpr std::uint8_t kReadEeprom = 0x90;
constexpr std::uint8_t kWriteEeprom = 0x91;
constexpr std::uint8_t kEraseEeprom = 0x92;
constexpr std::uint16_t kResetAll = 0;
// Named from the chip's side: 1 empties what it received from the host and has not
// yet processed, 2 what waits to go to the host.
constexpr std::uint16_t kPurgeFromHost = 1;
constexpr std::uint16_t kPurgeToHost = 2;
constexpr std::uint8_t kRequestTypeMask = 0x60;
constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::uint8_t kGetStatus = 0x00;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kGetInterface = 0x0A;
constexpr std::uint8_t kTheConfiguration = 1;
constexpr std::uint8_t kDeviceQualifier = 6;
constexpr std::uint8_t kOtherSpeedConfiguration = 7;
constexpr std::uint8_t kEndpointNumberMask = 0x0F;
constexpr int kLongestEventWaitSeconds = 60;

// 0x02 and 0x81 are interface A's, 0x04 and 0x83 interface B's.
std::optional<std::size_t> interfaceOfEndpoint(unsigned char endpoint) {
    switch (endpoint) {
        case 0x02:
        case 0x81: return 0;
        case 0x04:
        case 0x83: return 1;
        default: return std::nullopt;
    }
}

int answer(unsigned char* data, std::uint16_t length, const std::vector<std::uint8_t>& bytes) {
    const std::size_t n = std::min<std::size_t>(length, bytes.size());
    if (n > 0) std::memcpy(data, bytes.data(), n);
    return static_cast<int>(n);
}

// The interface FTDI's vendor request names in wIndex's low byte (1 for A, 0 taken as A).
std::size_t requestInterface(std::uint16_t index) { return (index & 0xFF) == 0 ? 0 : (index & 0xFF) - 1u; }

// The channel whose time a control request takes: the one a vendor request names,
// else (standard requests, EEPROM reads) the module's first.
Channel* timedChannel(Sim& sim, libusb_device_handle* handle, std::uint8_t requestType, std::uint8_t request,
                      std::uint16_t index) {
    const bool vendor = (requestType & kRequestTypeMask) == LIBUSB_REQUEST_TYPE_VENDOR;
    const bool namesInterface = vendor && request != kReadEeprom && request != kWriteEeprom && request != kEraseEeprom;
    const std::size_t interface = namesInterface ? requestInterface(index) : 0;
    return interface < kInterfaces ? channelOf(sim, handle->device, interface) : nullptr;
}

int vendorRequest(Sim& sim, libusb_device_handle* handle, std::uint8_t request, std::uint16_t value,
                  std::uint16_t index, unsigned char* data, std::uint16_t length) {
    if (request == kReadEeprom) {
        // wIndex is the word address; the 93C56 has 128 words, and the address wraps.
        const std::vector<std::uint8_t> image = eepromBytes(sim, handle->device);
        const std::size_t at = (index * 2u) % image.size();
        return answer(data, length, {image[at], image[at + 1]});
    }
    // Writing and erasing the EEPROM is not modelled: the request stalls, so nobody
    // takes a change for made.
    if (request == kWriteEeprom || request == kEraseEeprom) return LIBUSB_ERROR_PIPE;
    const std::size_t interface = requestInterface(index);
    Channel* channel = interface < kInterfaces ? channelOf(sim, handle->device, interface) : nullptr;
    if (channel == nullptr) return LIBUSB_ERROR_PIPE;
    Port& port = channel->port;
    switch (request) {
        case kReset:
            if (value == kResetAll) port.resetDevice();
            if (value == kPurgeFromHost) port.purge(FT_PURGE_TX);
            if (value == kPurgeToHost) port.purge(FT_PURGE_RX);
            return 0;
        case kSetLatency: port.setLatency(static_cast<std::uint8_t>(value & 0xFF)); return 0;
        case kGetLatency: return answer(data, length, {port.latencyMs()});
        case kSetBitMode:
            return port.setBitMode(static_cast<std::uint8_t>(value >> 8)) == FT_OK ? 0 : LIBUSB_ERROR_PIPE;
        case kReadPins: return answer(data, length, {port.pins()});
        case kPollModemStatus: return answer(data, length, {kModemStatus[0], kModemStatus[1]});
        case kModemControl:
        case kFlowControl:
        case kBaudRate:
        case kDataCharacteristics:
        case kEventChar:
        case kErrorChar: return 0;  // serial settings the MPSSE does not use
        default: return LIBUSB_ERROR_PIPE;  // the chip stalls what it does not know
    }
}

int standardRequest(Sim& sim, libusb_device_handle* handle, std::uint8_t request, std::uint16_t value,
                    unsigned char* data, std::uint16_t length) {
    switch (request) {
        case kGetStatus: return answer(data, length, {0, 0});  // bus powered, no wake-up, no halt
        case kGetConfiguration: return answer(data, length, {kTheConfiguration});
        case kGetInterface: return answer(data, length, {0});  // the only alternate setting
        case kGetDescriptor: break;
        default: return LIBUSB_ERROR_PIPE;
    }
    switch (value >> 8) {
        case LIBUSB_DT_DEVICE: return answer(data, length, deviceDescriptorBytes());
        case LIBUSB_DT_CONFIG: return answer(data, length, configDescriptorBytes());
        case kDeviceQualifier: return answer(data, length, deviceQualifierBytes());
        case kOtherSpeedConfiguration: return answer(data, length, configDescriptorBytes(true));
        case LIBUSB_DT_STRING: {
            const auto bytes = stringDescriptorBytes(sim, handle->device, static_cast<std::uint8_t>(value & 0xFF));
            return bytes.empty() ? LIBUSB_ERROR_PIPE : answer(data, length, bytes);
        }
        default: return LIBUSB_ERROR_PIPE;
    }
}

int controlTransfer(UsbCall& call, libusb_device_handle* handle, std::uint8_t requestType, std::uint8_t request,
                    std::uint16_t value, std::uint16_t index, unsigned char* data, std::uint16_t length) {
    call.trace(' ' + std::to_string(requestType) + ' ' + std::to_string(request) + ' ' + std::to_string(value) + ' ' +
               std::to_string(index));
    if (call.failsOnDemand()) return call.demandedStatus();
    if (handle == nullptr) return LIBUSB_ERROR_INVALID_PARAM;
    if (handleGone(call.sim(), handle)) return LIBUSB_ERROR_NO_DEVICE;
    if (Channel* timed = timedChannel(call.sim(), handle, requestType, request, index)) {
        timed->clock.advance(kUsbTransaction);
    }
    if ((requestType & kRequestTypeMask) == LIBUSB_REQUEST_TYPE_VENDOR) {
        return vendorRequest(call.sim(), handle, request, value, index, data, length);
    }
    if ((requestType & kRequestTypeMask) == LIBUSB_REQUEST_TYPE_STANDARD && (requestType & kDirectionIn)) {
        return standardRequest(call.sim(), handle, request, value, data, length);
    }
    return LIBUSB_ERROR_PIPE;
}

int bulkTransfer(UsbCall& call, libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                 int* transferred, unsigned int timeout, bool heldBack = false) {
    if (transferred) *transferred = 0;
    call.trace(' ' + std::to_string(endpoint));
    if (call.failsOnDemand()) return call.demandedStatus();
    if (handle == nullptr || (data == nullptr && length > 0) || length < 0) return LIBUSB_ERROR_INVALID_PARAM;
    const auto interface = interfaceOfEndpoint(endpoint);
    if (!interface || !handle->claimed[*interface]) return LIBUSB_ERROR_NOT_FOUND;
    if (handleGone(call.sim(), handle)) return LIBUSB_ERROR_NO_DEVICE;
    Channel* channel = channelOf(call.sim(), handle->device, *interface);
    call.pacedBy(channel);
    const std::size_t n = call.shortened() ? static_cast<std::size_t>(length) / 2 : static_cast<std::size_t>(length);
    std::size_t moved = 0;
    bool timedOut = false;
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        moved = channel->port.readPackets(data, n, timeout, timedOut, heldBack);
    } else {
        moved = channel->port.write(data, n);
    }
    if (transferred) *transferred = static_cast<int>(moved);
    call.trace(' ' + hexField(data, moved));
    return timedOut ? LIBUSB_ERROR_TIMEOUT : LIBUSB_SUCCESS;
}

libusb_transfer_status transferStatus(int result) {
    switch (result) {
        case LIBUSB_SUCCESS: return LIBUSB_TRANSFER_COMPLETED;
        case LIBUSB_ERROR_TIMEOUT: return LIBUSB_TRANSFER_TIMED_OUT;
        case LIBUSB_ERROR_PIPE: return LIBUSB_TRANSFER_STALL;
        case LIBUSB_ERROR_NO_DEVICE: return LIBUSB_TRANSFER_NO_DEVICE;
        default: return LIBUSB_TRANSFER_ERROR;
    }
}

// How long an event-handling call may wait: its time-out, or libusb's 60 s without one.
std::chrono::steady_clock::duration waitLimit(const timeval* tv) {
    if (tv == nullptr) return std::chrono::seconds(kLongestEventWaitSeconds);
    return std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
}

bool isInTransfer(const libusb_transfer& transfer) {
    return transfer.type == LIBUSB_TRANSFER_TYPE_BULK && (transfer.endpoint & LIBUSB_ENDPOINT_IN);
}

// When an IN transfer on a channel with nothing to send is answered: the latency
// timer (or a shorter time-out) runs out, in real time from its submission.
std::chrono::steady_clock::time_point dueTime(Sim& sim, const InFlight& pending) {
    const libusb_transfer& transfer = *pending.transfer;
    const auto interface = interfaceOfEndpoint(transfer.endpoint);
    Channel* channel = interface ? channelOf(sim, transfer.dev_handle->device, *interface) : nullptr;
    std::chrono::milliseconds wait(channel ? channel->port.latencyMs() : kDefaultLatencyMs);
    if (transfer.timeout > 0) wait = std::min(wait, std::chrono::milliseconds(transfer.timeout));
    return pending.submitted + wait;
}

// Whether an IN transfer has data to take: bytes the chip has produced, readable now
// or once their latency passes on the virtual clock.
bool hasData(Sim& sim, const libusb_transfer& transfer) {
    const auto interface = interfaceOfEndpoint(transfer.endpoint);
    Channel* channel = interface ? channelOf(sim, transfer.dev_handle->device, *interface) : nullptr;
    return channel == nullptr || channel->port.produced() > 0;
}

// Takes out the first transfer in submission order that can complete now; else sets
// `due` to when the earliest IN transfer will. Call with simMutex held.
std::optional<InFlight> takeReady(libusb_context& context, std::chrono::steady_clock::time_point& due) {
    Sim& sim = vornasim::sim();
    const auto now = std::chrono::steady_clock::now();
    for (auto it = context.inFlight.begin(); it != context.inFlight.end(); ++it) {
        bool ready = it->cancelled || !isInTransfer(*it->transfer) || handleGone(sim, it->transfer->dev_handle) ||
                     hasData(sim, *it->transfer);
        if (!ready) {
            const auto answer = dueTime(sim, *it);
            ready = it->dueInRealTime = answer <= now;
            due = std::min(due, answer);
        }
        if (ready) {
            const InFlight taken = *it;
            context.inFlight.erase(it);
            return taken;
        }
    }
    return std::nullopt;
}

// Carries out a transfer taken from the flight list, as one call of the door, with
// simMutex held: no libusb_close can take its handle away meanwhile. Returns when
// real time may reach the channel's virtual time, for pacing once the lock is let go.
Pacer::RealTime carryOut(const InFlight& pending) {
    libusb_transfer* transfer = pending.transfer;
    UsbCall call("libusb_transfer_completed", UsbCall::LockHeld{});
    int result = LIBUSB_ERROR_INTERRUPTED;
    int actual = 0;
    if (pending.cancelled) {
        transfer->actual_length = 0;
        transfer->status = LIBUSB_TRANSFER_CANCELLED;
        call.trace(' ' + std::to_string(transfer->endpoint));
        call.finish(LIBUSB_TRANSFER_CANCELLED);
        return call.pacedUntil();
    }
    if (transfer->type == LIBUSB_TRANSFER_TYPE_BULK) {
        result = bulkTransfer(call, transfer->dev_handle, transfer->endpoint, transfer->buffer, transfer->length,
                              &actual, transfer->timeout, pending.dueInRealTime);
    } else {
        const libusb_control_setup* setup = libusb_control_transfer_get_setup(transfer);
        result = controlTransfer(call, transfer->dev_handle, setup->bmRequestType, setup->bRequest,
                                 libusb_le16_to_cpu(setup->wValue), libusb_le16_to_cpu(setup->wIndex),
                                 libusb_control_transfer_get_data(transfer), libusb_le16_to_cpu(setup->wLength));
        actual = result >= 0 ? result : 0;
        result = result >= 0 ? LIBUSB_SUCCESS : result;
    }
    transfer->actual_length = actual;
    transfer->status = transferStatus(result);
    call.finish(transfer->status);
    return call.pacedUntil();
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char* data, uint16_t length,
                                        unsigned int) {
    UsbCall call("libusb_control_transfer");
    return call.finish(controlTransfer(call, handle, requestType, request, value, index, data, length));
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                     int length, int* transferred, unsigned int timeout) {
    UsbCall call("libusb_bulk_transfer");
    return call.finish(bulkTransfer(call, handle, endpoint, data, length, transferred, timeout));
}

// The FT2232H has no interrupt endpoints.
int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int* transferred,
                                          unsigned int) {
    if (transferred) *transferred = 0;
    return LIBUSB_ERROR_NOT_FOUND;
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets) {
    if (isoPackets < 0) return nullptr;
    const std::size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * isoPackets;
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
    if (transfer == nullptr) return;
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(transfer->buffer);
    std::free(transfer);
}

// A transfer stays in flight from its submission until an event-handling call
// carries it out and runs its callback, in that call's thread, as libusb's do.
int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
    UsbCall call("libusb_submit_transfer");
    call.trace(' ' + std::to_string(transfer->endpoint));
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    libusb_device_handle* handle = transfer->dev_handle;
    if (handle == nullptr || transfer->length < 0 || (transfer->buffer == nullptr && transfer->length > 0)) {
        return call.finish(LIBUSB_ERROR_INVALID_PARAM);
    }
    if (transfer->type == LIBUSB_TRANSFER_TYPE_BULK) {
        const auto interface = interfaceOfEndpoint(transfer->endpoint);
        if (!interface || !handle->claimed[*interface]) return call.finish(LIBUSB_ERROR_NOT_FOUND);
    } else if (transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL ||
               transfer->length < static_cast<int>(LIBUSB_CONTROL_SETUP_SIZE)) {
        return call.finish(transfer->type == LIBUSB_TRANSFER_TYPE_CONTROL ? LIBUSB_ERROR_INVALID_PARAM
                                                                          : LIBUSB_ERROR_NOT_SUPPORTED);
    }
    if (handleGone(call.sim(), handle)) return call.finish(LIBUSB_ERROR_NO_DEVICE);
    auto& inFlight = handle->device->context->inFlight;
    for (const InFlight& pending : inFlight) {
        if (pending.transfer == transfer) return call.finish(LIBUSB_ERROR_BUSY);
    }
    inFlight.push_back({transfer, std::chrono::steady_clock::now()});
    doorEvents().notify_all();
    return call.finish(LIBUSB_SUCCESS);
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
    std::lock_guard<std::mutex> lock(simMutex());
    if (transfer->dev_handle == nullptr) return LIBUSB_ERROR_NOT_FOUND;
    for (InFlight& pending : transfer->dev_handle->device->context->inFlight) {
        if (pending.transfer == transfer && !pending.cancelled) {
            // Completed as cancelled by the next event handling.
            pending.cancelled = true;
            doorEvents().notify_all();
            return LIBUSB_SUCCESS;
        }
    }
    return LIBUSB_ERROR_NOT_FOUND;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed) {
    std::vector<libusb_transfer*> done;
    Pacer::RealTime paced{};
    const auto deadline = std::chrono::steady_clock::now() + waitLimit(tv);
    libusb_context* context = contextOr(ctx);
    // libusb's event lock, held through the callbacks: a close waits for them.
    std::unique_lock<std::mutex> handling(context->events);
    {
        std::unique_lock<std::mutex> lock(simMutex());
        context->handler = std::this_thread::get_id();
        for (;;) {
            auto due = deadline;
            if (const std::optional<InFlight> next = takeReady(*context, due)) {
                paced = std::max(paced, carryOut(*next));
                done.push_back(next->transfer);
                continue;
            }
            const bool stop = !done.empty() || context->interrupted || context->closing > 0 ||
                              (completed && *completed) || std::chrono::steady_clock::now() >= deadline;
            if (stop) {
                context->interrupted = false;
                break;
            }
            // Nothing to complete: wait, in real time, for a submission, a
            // cancellation or the moment an IN transfer is due.
            doorEvents().wait_until(lock, due);
        }
    }
    sleepUntil(paced);
    for (libusb_transfer* transfer : done) {
        const bool freeIt = transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER;
        if (transfer->callback) transfer->callback(transfer);
        if (freeIt) libusb_free_transfer(transfer);
    }
    std::lock_guard<std::mutex> lock(simMutex());
    context->handler = std::thread::id();
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx) { return libusb_handle_events_timeout_completed(ctx, nullptr, nullptr); }

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed) {
    return libusb_handle_events_timeout_completed(ctx, nullptr, completed);
}

int LIBUSB_CALL libusb_handle_events_locked(libusb_context* ctx, struct timeval* tv) {
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* ctx) {
    std::lock_guard<std::mutex> lock(simMutex());
    contextOr(ctx)->interrupted = true;
    doorEvents().notify_all();
}

int LIBUSB_CALL libusb_wait_for_event(libusb_context*, struct timeval* tv) {
    std::unique_lock<std::mutex> lock(simMutex());
    const bool woken = doorEvents().wait_for(lock, waitLimit(tv)) == std::cv_status::no_timeout;
    return woken ? 0 : 1;
}

}  // extern "C"
