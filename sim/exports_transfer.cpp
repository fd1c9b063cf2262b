// D2XX entry points that move bytes or set up the channel for moving them.
#include "sim/call.h"
#include "sim/exports.h"

using vornasim::Call;
using vornasim::Channel;
using vornasim::EntryPoint;

namespace {

constexpr std::uint32_t kHalf = 2;  // a short transfer moves half of its bytes

// The shape of a call on an open channel: fault, handle, then the body.
template <typename Body>
FT_STATUS onChannel(Call& call, FT_HANDLE handle, Body body) {
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    Channel* channel = nullptr;
    if (const FT_STATUS status = call.channel(handle, channel); status != FT_OK) return call.finish(status);
    return call.finish(body(channel->port));
}

// FT_Write and FT_Read: fault, handle and arguments checked, then `move` carries the
// bytes (half of them on a "short" fault) and the trace shows what moved.
template <typename Move>
FT_STATUS transfer(EntryPoint entry, FT_HANDLE handle, void* buffer, std::uint32_t length,
                   std::uint32_t* moved, Move move) {
    Call call(entry);
    if (moved) *moved = 0;
    std::uint32_t count = 0;
    // A faulted call does nothing, even when the status it answers is FT_OK.
    const bool faulted = call.failsOnDemand();
    FT_STATUS status = faulted ? call.demandedStatus() : FT_OK;
    Channel* channel = nullptr;
    if (!faulted && status == FT_OK) status = call.channel(handle, channel);
    if (!faulted && status == FT_OK && (moved == nullptr || (buffer == nullptr && length > 0))) {
        status = FT_INVALID_PARAMETER;
    }
    if (!faulted && status == FT_OK) {
        const std::uint32_t n = call.shortened() ? length / kHalf : length;
        count = static_cast<std::uint32_t>(move(channel->port, n));
        *moved = count;
    }
    call.traceBytes(buffer, count);
    return call.finish(status);
}

}  // namespace

FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, std::uint32_t toWrite, std::uint32_t* written) {
    return transfer(EntryPoint::FT_Write, handle, buffer, toWrite, written, [buffer](auto& port, std::uint32_t n) {
        return port.write(static_cast<const std::uint8_t*>(buffer), n);
    });
}

FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, std::uint32_t toRead, std::uint32_t* received) {
    return transfer(EntryPoint::FT_Read, handle, buffer, toRead, received, [buffer](auto& port, std::uint32_t n) {
        // A stalled read returns nothing at once, as with the read time-out of 0.
        return vornasim::sim().faults.stalled() ? 0 : port.read(static_cast<std::uint8_t*>(buffer), n);
    });
}

FT_STATUS FT_API FT_GetQueueStatus(FT_HANDLE handle, std::uint32_t* rxBytes) {
    Call call(EntryPoint::FT_GetQueueStatus);
    if (rxBytes) *rxBytes = 0;
    // A faulted call does nothing, even when the status it answers is FT_OK.
    const bool faulted = call.failsOnDemand();
    FT_STATUS status = faulted ? call.demandedStatus() : FT_OK;
    Channel* channel = nullptr;
    if (!faulted && status == FT_OK) status = call.channel(handle, channel);
    if (!faulted && status == FT_OK && rxBytes == nullptr) status = FT_INVALID_PARAMETER;
    if (!faulted && status == FT_OK && !call.sim().faults.stalled()) {
        *rxBytes = static_cast<std::uint32_t>(channel->port.queueStatus());
    }
    call.traceNumbers({rxBytes ? *rxBytes : 0});
    return call.finish(status);
}

FT_STATUS FT_API FT_GetStatus(FT_HANDLE handle, std::uint32_t* rxBytes, std::uint32_t* txBytes,
                              std::uint32_t* eventStatus) {
    Call call(EntryPoint::FT_GetStatus);
    return onChannel(call, handle, [&](vornasim::Port& port) -> FT_STATUS {
        if (!rxBytes || !txBytes || !eventStatus) return FT_INVALID_PARAMETER;
        *rxBytes = call.sim().faults.stalled() ? 0 : static_cast<std::uint32_t>(port.queueStatus());
        *txBytes = 0;  // the engine takes every byte at once
        *eventStatus = 0;
        return FT_OK;
    });
}

FT_STATUS FT_API FT_Purge(FT_HANDLE handle, std::uint32_t mask) {
    Call call(EntryPoint::FT_Purge);
    call.traceNumbers({mask});
    return onChannel(call, handle, [&](vornasim::Port& port) {
        port.purge(mask);
        return FT_OK;
    });
}

FT_STATUS FT_API FT_ResetDevice(FT_HANDLE handle) {
    Call call(EntryPoint::FT_ResetDevice);
    return onChannel(call, handle, [&](vornasim::Port& port) {
        port.resetDevice();
        return FT_OK;
    });
}

FT_STATUS FT_API FT_SetBitMode(FT_HANDLE handle, std::uint8_t mask, std::uint8_t mode) {
    Call call(EntryPoint::FT_SetBitMode);
    call.traceNumbers({mask, mode});
    return onChannel(call, handle, [&](vornasim::Port& port) { return port.setBitMode(mode); });
}

FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t latency) {
    Call call(EntryPoint::FT_SetLatencyTimer);
    call.traceNumbers({latency});
    return onChannel(call, handle, [&](vornasim::Port& port) {
        port.setLatency(latency);
        return FT_OK;
    });
}

FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, std::uint32_t readTimeout, std::uint32_t writeTimeout) {
    Call call(EntryPoint::FT_SetTimeouts);
    call.traceNumbers({readTimeout, writeTimeout});
    return onChannel(call, handle, [&](vornasim::Port& port) {
        port.setReadTimeout(readTimeout);
        return FT_OK;
    });
}

FT_STATUS FT_API FT_SetUSBParameters(FT_HANDLE handle, std::uint32_t inTransferSize, std::uint32_t outTransferSize) {
    Call call(EntryPoint::FT_SetUSBParameters);
    call.traceNumbers({inTransferSize, outTransferSize});
    return onChannel(call, handle, [](vornasim::Port&) { return FT_OK; });
}
