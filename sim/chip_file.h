// What the chip keeps while it has power, whichever process drives it: the MPSSE
// engine and its pins, the bytes waiting for the host, and the flash's latch, busy
// time and half-sent command. With a flash folder it lives in flash<i>.chip, kept in
// step call by call, so the next process to open the channel finds the chip as the
// last one left it, even one that was killed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/flash.h"
#include "sim/mpsse.h"

namespace vornasim {

// The FT2232H's buffer towards the host, per channel: what it can still hold for
// the next process when the last one stopped reading.
constexpr std::size_t kChipBufferSize = 4096;

// Default-constructed: the chip just powered up.
struct ChipState {
    Mpsse::State engine;
    bool mpsseMode = false;
    std::vector<std::uint8_t> unread;  // oldest first, at most kChipBufferSize
    Flash::Live flash;
    Picos busyLeft = 0;                // of the operation in progress
    bool poweredUp = false;            // the FPGA has configured since power came
};

class ChipFile {
public:
    ChipFile() = default;
    ~ChipFile() { stop(); }
    ChipFile(const ChipFile&) = delete;
    ChipFile& operator=(const ChipFile&) = delete;

    // Opens flash<i>.chip beside the flash file, creating it when missing.
    void start(const std::string& flashPath);
    // What another process left in the file; nothing when the file holds what this
    // object wrote last, so the chip in memory is already right. A missing, empty or
    // damaged file is a chip just powered up.
    std::optional<ChipState> changedState();
    // Writes the state when it differs from what the file holds. Busy time is kept
    // as a moment on the wall clock: the chip goes on working while nobody looks.
    void keep(const ChipState& state);
    void stop();

private:
    // The file behind path_: mapped shared into memory where the system can (a write
    // is then a copy, and is in the file the moment it is made, kill or not), else
    // written through stdio.
    bool openStore();
    std::vector<std::uint8_t> readStore() const;
    bool writeStore(const std::vector<std::uint8_t>& bytes);
    void closeStore();

    std::string path_;
    std::uint8_t* map_ = nullptr;  // POSIX
    int fd_ = -1;
    std::FILE* file_ = nullptr;    // elsewhere
    // What this object wrote last, whole and its body alone; and room reused call by call.
    std::vector<std::uint8_t> written_;
    std::vector<std::uint8_t> writtenBody_;
    std::vector<std::uint8_t> body_;
    std::vector<std::uint8_t> fileBytes_;
    std::uint64_t sequence_ = 0;
};

}  // namespace vornasim
