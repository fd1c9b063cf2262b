#include "sim/flash_file.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace vornasim {

std::string flashFilePath(const std::string& directory, std::size_t index) {
    return directory + "/flash" + std::to_string(index) + ".bin";
}

void loadFlashFile(const std::string& path, Flash& flash) {
    auto& memory = flash.memory();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fill(memory.begin(), memory.end(), kErasedByte);
        saveFlashFile(path, flash);
        return;
    }
    file.read(reinterpret_cast<char*>(memory.data()), static_cast<std::streamsize>(memory.size()));
    // A short file leaves the rest erased.
    std::fill(memory.begin() + file.gcount(), memory.end(), kErasedByte);
    flash.markClean();
}

void saveFlashFile(const std::string& path, Flash& flash) {
    const auto& memory = flash.memory();
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(memory.data()), static_cast<std::streamsize>(memory.size()));
        if (!file) {
            std::cerr << "vornaflash emulator: cannot write " << temporary << "\n";
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::cerr << "vornaflash emulator: cannot replace " << path << "\n";
        return;
    }
    flash.markClean();
}

}  // namespace vornasim
