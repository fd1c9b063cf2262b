/*
 * Tells its caller when the plug file has changed and which modules it then lists. changed()
 * compares a stamp of existence, size and modification time with the one in seen_, and calls
 * read() only when they differ. read() builds the whole set anew from the text.
 */
#include "sim/plug_file.h"

#include <charconv>
#include <fstream>
#include <iostream>
#include <iterator>

namespace vornasim {
namespace {

constexpr char kSeparators[] = " \t\r\n,";

}  // namespace

std::optional<std::vector<bool>> PlugFile::changed(std::size_t modules) {
    Stamp stamp;
    std::error_code missing;
    stamp.modified = std::filesystem::last_write_time(path_, missing);
    if (!missing) stamp.size = std::filesystem::file_size(path_, missing);
    stamp.exists = !missing;
    // seen_ is empty at first, so the first call always gives an answer, even for a missing file.
    if (seen_ && *seen_ == stamp) return std::nullopt;
    seen_ = stamp;
    return read(modules);
}

std::vector<bool> PlugFile::read(std::size_t modules) const {
    std::vector<bool> plugged(modules, false);
    std::ifstream file(path_);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t start = text.find_first_not_of(kSeparators);
    while (start != std::string::npos) {
        const std::size_t end = text.find_first_of(kSeparators, start);
        const std::string word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::size_t number = 0;
        const auto [stop, error] = std::from_chars(word.data(), word.data() + word.size(), number);
        // The whole word must be a number in range: with 2 modules, "2" sets plugged[1], while
        // "0", "3" and "2x" are refused.
        if (error == std::errc() && stop == word.data() + word.size() && number >= 1 && number <= modules) {
            plugged[number - 1] = true;
        } else {
            std::cerr << "vornaflash emulator: VORNA_SIM_PLUGGED names no module \"" << word << "\"\n";
        }
        start = end == std::string::npos ? end : text.find_first_not_of(kSeparators, end);
    }
    return plugged;
}

}  // namespace vornasim
