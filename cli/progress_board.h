// Several modules' progress on a terminal: one line per module (serial, phase,
// percent, rate), redrawn in place at the bottom, while the modules' log lines scroll
// above it. Every module's thread writes through it, one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class ProgressBoard {
public:
    ProgressBoard(std::FILE* out, const std::vector<std::string>& labels);
    ProgressBoard(const ProgressBoard&) = delete;
    ProgressBoard& operator=(const ProgressBoard&) = delete;

    void begin(std::size_t slot, const std::string& phase, std::uint64_t total);
    void update(std::size_t slot, std::uint64_t done);
    // The module's run is over: its line says so and stays.
    void finish(std::size_t slot, const std::string& result);
    // A log line, printed above the board on `stream` (the board's own output, or
    // standard error when it shares the terminal).
    void line(std::FILE* stream, const std::string& text);

private:
    struct Slot {
        std::string label;
        std::string phase = "waiting";
        std::uint64_t total = 0;
        std::uint64_t done = 0;
        std::chrono::steady_clock::time_point started;
        std::string result;  // once finished
    };

    std::string render(const Slot& slot) const;
    // Call with the lock held.
    void redraw();

    std::FILE* out;
    std::mutex lock;
    std::vector<Slot> slots;
    bool drawn = false;
    std::chrono::steady_clock::time_point lastDraw;
};
