#include "sim/trace.h"

#include <iostream>

namespace vornasim {

void Trace::open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a");
    if (!file_) std::cerr << "vornaflash emulator: cannot open trace file " << path << "\n";
}

Trace::~Trace() {
    if (file_) std::fclose(file_);
}

void Trace::write(const std::string& line) {
    if (!file_) return;
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    std::fflush(file_);  // readers look while the process runs
}

std::string hexField(const void* data, std::size_t n) {
    if (n == 0 || data == nullptr) return "-";
    static const char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string text(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace vornasim
