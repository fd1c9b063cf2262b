// What happens around every D2XX call: the lock, the fault on demand, the trace
// line and the pacing against real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "d2xx/ftd2xx_api.h"
#include "sim/entry_points.h"
#include "sim/faults.h"
#include "sim/sim.h"

namespace vornasim {

class Call {
public:
    explicit Call(EntryPoint entry);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    Sim& sim() { return sim_; }
    // The call must return this status and do nothing.
    bool failsOnDemand() const { return fault_.kind == FaultKind::Status; }
    FT_STATUS demandedStatus() const { return fault_.status; }
    // The call moves half of its bytes.
    bool shortened() const { return fault_.kind == FaultKind::Short; }

    // FT_INVALID_HANDLE for a null, unknown or closed handle; FT_IO_ERROR once unplugged
    // (then the channel stays null when its module was pulled out).
    FT_STATUS channel(FT_HANDLE handle, Channel*& channel);

    // Trace fields after the status: decimal numbers, or the bytes moved.
    void traceNumbers(std::initializer_list<long long> numbers);
    void traceBytes(const void* data, std::size_t n);

    // Writes the trace line, lets the world go, paces, and hands the status back.
    FT_STATUS finish(FT_STATUS status);

private:
    // The faults of the channel's own module: a status to answer, half the bytes, or
    // the module pulled out for good.
    FT_STATUS moduleFault(Channel*& channel);

    std::unique_lock<std::mutex> lock_;
    EntryPoint entry_;
    Sim& sim_;
    FaultAction fault_;
    std::string fields_;
    const Channel* paced_ = nullptr;
};

// The common shape of a call that takes only a handle and changes nothing the
// emulator models: the handle is checked, then `answer` is returned.
FT_STATUS handleOnlyCall(EntryPoint entry, FT_HANDLE handle, std::initializer_list<long long> arguments,
                         FT_STATUS answer = FT_OK);

}  // namespace vornasim
