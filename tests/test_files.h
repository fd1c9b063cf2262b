// Whole files as bytes, for tests: written in one go, read in one go (empty when
// the file cannot be read).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

inline void writeBytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) return {};
    std::vector<std::uint8_t> bytes(size);
    std::ifstream(path, std::ios::binary)
        .read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return bytes;
}

// Replaces a file whole through a rename, so a process that reads it meanwhile finds
// the old text or the new one, never half of it (the emulator's plug file).
inline void replaceFile(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path partial = path.string() + ".new";
    std::ofstream(partial, std::ios::binary) << text;
    std::filesystem::rename(partial, path);
}

// "" when two contents are the same size and agree from `from` up to `to` (their end
// unless given), else where they first differ.
inline std::string firstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& wanted,
                                   std::size_t from = 0, std::size_t to = SIZE_MAX) {
    if (got.size() != wanted.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(wanted.size());
    for (std::size_t i = from; i < std::min(to, got.size()); ++i) {
        if (got[i] == wanted[i]) continue;
        char text[80];
        std::snprintf(text, sizeof text, "0x%06zx holds 0x%02x, not 0x%02x", i, got[i], wanted[i]);
        return text;
    }
    return "";
}
