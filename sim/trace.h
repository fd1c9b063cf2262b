// The call trace (VORNA_SIM_TRACE): one line per D2XX call, flushed at once.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace vornasim {

class Trace {
public:
    Trace() = default;
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Appends to the file from now on.
    void open(const std::string& path);
    bool enabled() const { return file_ != nullptr; }
    void write(const std::string& line);

private:
    std::FILE* file_ = nullptr;
};

// Lower-case hex without spaces; "-" when there are no bytes.
std::string hexField(const void* data, std::size_t n);

}  // namespace vornasim
