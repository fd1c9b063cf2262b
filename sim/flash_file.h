// Flash contents kept in files (VORNA_SIM_FLASH_DIR): flash<i>.bin per D2XX index.
#pragma once

#include <cstddef>
#include <string>

#include "sim/flash.h"

namespace vornasim {

std::string flashFilePath(const std::string& directory, std::size_t index);
// Loads the file into the flash; a missing file is created erased at the chip's size.
void loadFlashFile(const std::string& path, Flash& flash);
// Replaces the file with the flash's contents, through a temporary file.
void saveFlashFile(const std::string& path, Flash& flash);

}  // namespace vornasim
