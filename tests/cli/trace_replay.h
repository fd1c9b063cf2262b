// What a traced run did to the flash, worked out again: its D2XX calls replayed, in
// order, on an emulated module of this process whose flash folder starts as the
// run's did. The emulator is deterministic, so every answer must come back as the
// trace has it; the first one that does not is reported.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sim/exports.h"
#include "tests/test_files.h"

namespace replay {

using Bytes = std::vector<std::uint8_t>;

inline Bytes fromHex(const std::string& field) {
    Bytes bytes;
    if (field == "-") return bytes;
    for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(field.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

inline std::string toHex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) text += {digits[b >> 4], digits[b & 0xF]};
    return text.empty() ? "-" : text;
}

// Replays the first `count` lines on channel `handle` (opened by an FT_Open line).
// Calls that failed in the run did nothing and are skipped, and so are those that
// change nothing the chip keeps. Returns "" or what went differently.
inline std::string replayCalls(const std::vector<std::string>& lines, std::size_t count, FT_HANDLE& handle) {
    for (std::size_t i = 0; i < count && i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string name;
        int status = -1;
        in >> name >> status;
        if (status != FT_OK) continue;
        std::uint32_t done = 0;
        FT_STATUS replayed = FT_OK;
        std::string field;
        unsigned long a = 0, b = 0;
        if (name == "FT_Open") {
            in >> a;
            replayed = FT_Open(static_cast<int>(a), &handle);
        } else if (name == "FT_OpenEx") {
            in >> a >> b;  // flags, then the location
            replayed = FT_OpenEx(reinterpret_cast<void*>(static_cast<std::uintptr_t>(b)), static_cast<std::uint32_t>(a),
                                 &handle);
        } else if (name == "FT_Close") {
            replayed = FT_Close(handle);
            handle = nullptr;
        } else if (name == "FT_SetBitMode") {
            in >> a >> b;
            replayed = FT_SetBitMode(handle, static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
        } else if (name == "FT_SetTimeouts") {
            in >> a >> b;
            replayed = FT_SetTimeouts(handle, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b));
        } else if (name == "FT_SetLatencyTimer") {
            in >> a;
            replayed = FT_SetLatencyTimer(handle, static_cast<std::uint8_t>(a));
        } else if (name == "FT_Purge") {
            in >> a;
            replayed = FT_Purge(handle, static_cast<std::uint32_t>(a));
        } else if (name == "FT_ResetDevice") {
            replayed = FT_ResetDevice(handle);
        } else if (name == "FT_Write") {
            in >> field;
            Bytes bytes = fromHex(field);
            replayed = FT_Write(handle, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &done);
            if (replayed == FT_OK && done != bytes.size()) return "line " + std::to_string(i + 1) + ": write cut short";
        } else if (name == "FT_Read") {
            in >> field;
            const Bytes expected = fromHex(field);
            Bytes got(expected.size());
            replayed = FT_Read(handle, got.data(), static_cast<std::uint32_t>(got.size()), &done);
            got.resize(done);
            if (replayed == FT_OK && got != expected) {
                return "line " + std::to_string(i + 1) + ": read " + toHex(got) + ", the run read " + field;
            }
        } else if (name == "FT_GetQueueStatus") {
            in >> a;
            std::uint32_t queued = 0;
            replayed = FT_GetQueueStatus(handle, &queued);
            if (replayed == FT_OK && queued != a) {
                return "line " + std::to_string(i + 1) + ": " + std::to_string(queued) + " queued, the run had " +
                       std::to_string(a);
            }
        } else if (name == "FT_GetStatus") {
            std::uint32_t rx = 0, tx = 0, events = 0;
            replayed = FT_GetStatus(handle, &rx, &tx, &events);
        }
        if (replayed != FT_OK) return "line " + std::to_string(i + 1) + " answered " + std::to_string(replayed);
    }
    return "";
}

// The flash file after the first `count` lines, replayed on a flash folder made in
// `folder` from `before`. With `nextOpen`, a later process then opens the channel
// and resets its bit mode, as every run does first: chip select rises, and a
// command left whole on the wire is carried out.
inline Bytes flashAfter(const std::vector<std::string>& lines, std::size_t count,
                        const std::filesystem::path& folder, const Bytes& before, bool nextOpen,
                        std::string& problem) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    writeBytes(folder / "flash0.bin", before);
    for (const char* name : {"VORNA_SIM_DEVICES", "VORNA_SIM_FAULTS", "VORNA_SIM_TRACE", "VORNA_SIM_SPEED",
                             "VORNA_SIM_STATS", "VORNA_SIM_TIMING"}) {
        unsetenv(name);
    }
    setenv("VORNA_SIM_FLASH_DIR", folder.c_str(), 1);
    vornaSimReset();
    FT_HANDLE handle = nullptr;
    problem = replayCalls(lines, count, handle);
    if (handle != nullptr) FT_Close(handle);  // the pins stay as they are
    if (nextOpen && FT_Open(0, &handle) == FT_OK) {
        FT_SetBitMode(handle, 0, 0);
        FT_Close(handle);
    }
    unsetenv("VORNA_SIM_FLASH_DIR");
    vornaSimReset();
    return readBytes(folder / "flash0.bin");
}

}  // namespace replay
