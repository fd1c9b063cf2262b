// One progress line per phase: redrawn in place on a terminal, a single summary line
// otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

class ProgressLine {
public:
    ProgressLine(std::FILE* out, bool live);

    void begin(const std::string& phase, std::uint64_t total);
    void update(std::uint64_t done);
    // Ends the current phase's line, if one is open.
    void end();

private:
    void draw(bool final);

    std::FILE* out;
    bool live;
    bool open = false;
    std::string phase;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point drawn;
};
