// Whole files as bytes, for tests: written in one go, read in one go (empty when
// the file cannot be read).
#pragma once

#include <cstdint>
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
