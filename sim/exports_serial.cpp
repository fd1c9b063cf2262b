// D2XX entry points of the UART world: accepted on an open channel, without effect
// on the MPSSE engine.
#include "sim/call.h"
#include "sim/exports.h"

using vornasim::Call;
using vornasim::Channel;
using vornasim::EntryPoint;
using vornasim::handleOnlyCall;

// A rate of 0 is the one value singled out: the last argument becomes FT_INVALID_BAUD_RATE, while
// any other rate, such as 9600, passes FT_OK. No upper limit is checked here.
FT_STATUS FT_API FT_SetBaudRate(FT_HANDLE handle, std::uint32_t baudRate) {
    return handleOnlyCall(EntryPoint::FT_SetBaudRate, handle, {baudRate},
                          baudRate == 0 ? FT_INVALID_BAUD_RATE : FT_OK);
}

// Unlike a baud rate of 0, a divisor of 0 gets no status of its own here.
FT_STATUS FT_API FT_SetDivisor(FT_HANDLE handle, std::uint16_t divisor) {
    return handleOnlyCall(EntryPoint::FT_SetDivisor, handle, {divisor});
}

FT_STATUS FT_API FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t wordLength, std::uint8_t stopBits,
                                           std::uint8_t parity) {
    return handleOnlyCall(EntryPoint::FT_SetDataCharacteristics, handle, {wordLength, stopBits, parity});
}

FT_STATUS FT_API FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flowControl, std::uint8_t xonChar,
                                   std::uint8_t xoffChar) {
    return handleOnlyCall(EntryPoint::FT_SetFlowControl, handle, {flowControl, xonChar, xoffChar});
}

FT_STATUS FT_API FT_SetDtr(FT_HANDLE handle) { return handleOnlyCall(EntryPoint::FT_SetDtr, handle, {}); }

FT_STATUS FT_API FT_ClrDtr(FT_HANDLE handle) { return handleOnlyCall(EntryPoint::FT_ClrDtr, handle, {}); }

FT_STATUS FT_API FT_SetRts(FT_HANDLE handle) { return handleOnlyCall(EntryPoint::FT_SetRts, handle, {}); }

FT_STATUS FT_API FT_ClrRts(FT_HANDLE handle) { return handleOnlyCall(EntryPoint::FT_ClrRts, handle, {}); }

// Written out step by step because it answers through a pointer, which the handle-only calls
// don't. The checks run in a fixed order, demanded fault, handle, pointer, so a bad handle
// together with a null pointer reports the handle's status.
FT_STATUS FT_API FT_GetModemStatus(FT_HANDLE handle, std::uint32_t* modemStatus) {
    Call call(EntryPoint::FT_GetModemStatus);
    // A demanded status ends the call before *modemStatus is touched, so the caller's variable
    // keeps its old value even when that status is FT_OK.
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    Channel* channel = nullptr;
    if (const FT_STATUS status = call.channel(handle, channel); status != FT_OK) return call.finish(status);
    // The last check before the pointer is written through. Like the other early exits it leaves
    // by way of call.finish.
    if (modemStatus == nullptr) return call.finish(FT_INVALID_PARAMETER);
    *modemStatus = 0;  // no modem lines are wired
    return call.finish(FT_OK);
}

// The last argument has no name because nothing here uses it: this function signals no event and
// hands on the mask alone.
FT_STATUS FT_API FT_SetEventNotification(FT_HANDLE handle, std::uint32_t mask, void*) {
    return handleOnlyCall(EntryPoint::FT_SetEventNotification, handle, {mask});
}

FT_STATUS FT_API FT_SetChars(FT_HANDLE handle, std::uint8_t eventChar, std::uint8_t eventCharEnabled,
                             std::uint8_t errorChar, std::uint8_t errorCharEnabled) {
    return handleOnlyCall(EntryPoint::FT_SetChars, handle, {eventChar, eventCharEnabled, errorChar, errorCharEnabled});
}

FT_STATUS FT_API FT_SetBreakOn(FT_HANDLE handle) { return handleOnlyCall(EntryPoint::FT_SetBreakOn, handle, {}); }

FT_STATUS FT_API FT_SetBreakOff(FT_HANDLE handle) { return handleOnlyCall(EntryPoint::FT_SetBreakOff, handle, {}); }

FT_STATUS FT_API FT_SetResetPipeRetryCount(FT_HANDLE handle, std::uint32_t count) {
    return handleOnlyCall(EntryPoint::FT_SetResetPipeRetryCount, handle, {count});
}

FT_STATUS FT_API FT_StopInTask(FT_HANDLE handle) { return handleOnlyCall(EntryPoint::FT_StopInTask, handle, {}); }

FT_STATUS FT_API FT_RestartInTask(FT_HANDLE handle) {
    return handleOnlyCall(EntryPoint::FT_RestartInTask, handle, {});
}

// No value is refused here; 0 is passed on like any other time-out.
FT_STATUS FT_API FT_SetDeadmanTimeout(FT_HANDLE handle, std::uint32_t deadmanTimeout) {
    return handleOnlyCall(EntryPoint::FT_SetDeadmanTimeout, handle, {deadmanTimeout});
}
