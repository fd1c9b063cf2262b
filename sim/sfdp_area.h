// What a part answers to 0x5A: its SFDP area (JEDEC JESD216B), a header, the basic
// flash parameter table (16 DWORDs) and, on a part with 4-byte commands, the 4-byte
// address instruction table. None of the modelled parts' datasheets prints its
// tables byte for byte as this emulator has them, so each is derived from the
// parameters the model has from the datasheet: its size, the erases it models
// (4 KiB and its sector), the page, its addressing, where its quad enable bit lives
// and its typical times, each rounded up to what the table's fields can say. The
// fast reads, suspend and deep power-down are described as not there: the emulator
// does not model them for the host.
#pragma once

#include <cstdint>
#include <vector>

namespace vornasim {

struct FlashModel;

std::vector<std::uint8_t> sfdpArea(const FlashModel& model);

}  // namespace vornasim
