// The bytes for the MPSSE on one open D2XX channel: written at once, or gathered and
// sent as one USB transfer when an answer is needed, before a pause, and at the end;
// and the answers the MPSSE sends back, collected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "d2xx/cd2xx.h"

class MpsseWriter {
public:
    explicit MpsseWriter(cd2xx& channel) : channel(channel) {}

    // Asked before each write: a channel out of step is brought back first (SpiBus).
    void checkBeforeWrites(std::function<FT_STATUS()> check) { beforeWrite = std::move(check); }

    // Bytes for the MPSSE: held while gathering, else written now.
    FT_STATUS write(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& written);
    // Off until asked for; turning it off sends what is held.
    void setGathering(bool on);
    FT_STATUS flush();

    // The held writes out, then `length` bytes of answer in, waited for.
    FT_STATUS collect(std::uint8_t* buffer, std::uint32_t length);
    // The answers to reads sent without asking for them at once (SEND IMMEDIATE
    // first), collected together.
    FT_STATUS collectReads(std::uint8_t* buffer, std::uint32_t length);
    // The same for reads queued after a pause: waited for without asking the channel
    // over and over, for at most `timeout`.
    FT_STATUS collectLateReads(std::uint8_t* buffer, std::uint32_t length, std::chrono::milliseconds timeout);
    // Drops bytes nobody asked for, so that none is taken for the next answer.
    FT_STATUS drainReadQueue();
    // A channel opened afresh: nothing held, nothing gathered.
    void reset();

private:
    cd2xx& channel;
    std::function<FT_STATUS()> beforeWrite;
    bool gathering = false;
    std::vector<std::uint8_t> gathered;
};
