// Which modules are plugged in while a process runs (VORNA_SIM_PLUGGED): a file that a
// test, or a person at a shell, rewrites to plug modules in and pull them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornasim {

class PlugFile {
public:
    explicit PlugFile(std::string path) : path_(std::move(path)) {}

    // The modules plugged in (by number, from 0) when the file changed since the last
    // look, else nothing. The file holds module numbers as the serials count them
    // (1 for VK000001), separated by blanks, commas or line ends; a missing or empty
    // file plugs in none; a word that names no module is said on standard error and
    // ignored.
    std::optional<std::vector<bool>> changed(std::size_t modules);

private:
    struct Stamp {
        bool exists = false;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified{};
        bool operator==(const Stamp& other) const {
            return exists == other.exists && size == other.size && modified == other.modified;
        }
    };

    std::vector<bool> read(std::size_t modules) const;

    std::string path_;
    std::optional<Stamp> seen_;
};

}  // namespace vornasim
