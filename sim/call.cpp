/*
 * Wraps one driver call from start to end. The constructor takes the lock and draws the fault,
 * channel() turns the handle into a channel, the trace methods collect fields, and finish() must
 * come last, for it writes the trace, saves the flashes, unlocks and only then sleeps.
 */
#include "sim/call.h"

#include "sim/trace.h"

namespace vornasim {

// The lock is the first member, so it is held before the simulator and its faults are touched.
Call::Call(EntryPoint entry)
    : lock_(simMutex()), entry_(entry), sim_(vornasim::sim()), fault_(sim_.faults.onCall(entry)) {
    sim_.beginCall();
}

FT_STATUS Call::channel(FT_HANDLE handle, Channel*& channel) {
    channel = sim_.channelFor(handle);
    if (channel == nullptr) return sim_.isDeadHandle(handle) ? FT_IO_ERROR : FT_INVALID_HANDLE;
    // Set before the fault checks, so a call that fails from here on is still paced.
    paced_ = channel;
    if (sim_.faults.unplugged()) return FT_IO_ERROR;
    return moduleFault(channel);
}

FT_STATUS Call::moduleFault(Channel*& channel) {
    const std::size_t module = channel->index / kChannelsPerModule;
    Faults* own = sim_.faults.ofModule(module);
    if (own == nullptr) return FT_OK;
    const FaultAction action = own->onCall(entry_);
    if (own->powerCutsNow()) sim_.cutPower(module, own->powerCutCall());
    if (own->unplugsNow()) {
        sim_.pullOut(module);
        channel = nullptr;
        return FT_IO_ERROR;
    }
    // A module's own fault replaces the general one. A short transfer still returns FT_OK here and
    // shows only through shortened().
    if (action.kind != FaultKind::None) fault_ = action;
    return action.kind == FaultKind::Status ? action.status : FT_OK;
}

void Call::traceNumbers(std::initializer_list<long long> numbers) {
    if (!sim_.trace.enabled()) return;
    for (long long number : numbers) fields_ += ' ' + std::to_string(number);
}

void Call::traceBytes(const void* data, std::size_t n) {
    if (!sim_.trace.enabled()) return;
    fields_ += ' ' + hexField(data, n);
}

FT_STATUS Call::finish(FT_STATUS status) {
    // The trace line first: after a kill, the files hold what every traced call did,
    // but perhaps not yet the last one.
    if (sim_.trace.enabled()) {
        sim_.trace.write(std::string(entryPointName(entry_)) + ' ' + std::to_string(status) + fields_);
    }
    sim_.keepFlashes();
    // Each open channel is paced from its own FT_Open; idle time before it is no credit.
    const Pacer::RealTime due = paced_ != nullptr ? paced_->port.pacedUntil() : Pacer::RealTime{};
    // The due time was read under the lock; sleeping without it lets calls on other channels go
    // on.
    lock_.unlock();
    sleepUntil(due);
    return status;
}

FT_STATUS handleOnlyCall(EntryPoint entry, FT_HANDLE handle, std::initializer_list<long long> arguments,
                         FT_STATUS answer) {
    Call call(entry);
    call.traceNumbers(arguments);
    // A demanded status wins even over a bad handle.
    if (call.failsOnDemand()) return call.finish(call.demandedStatus());
    Channel* channel = nullptr;
    const FT_STATUS status = call.channel(handle, channel);
    return call.finish(status != FT_OK ? status : answer);
}

}  // namespace vornasim
