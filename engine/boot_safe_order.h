// The order a run erases and writes an image so that the FPGA never finds a header
// whose bitstream is only partly there: each sector that holds a sync word is erased
// before any other, everything else is written with the sync words left erased, and
// the sync words, each a program of its own, come last. At every moment the flash
// holds the old header, no sync word, or the whole new bitstream behind its header.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/bitstream.h"

class BootSafeOrder {
public:
    // `streams`: the image's, offsets in the image; `sectorSize` the erase unit.
    BootSafeOrder(const std::vector<Bitstream>& streams, std::uint32_t sectorSize);

    // `sectors` (offsets in the image, ascending) with those holding a sync word first.
    std::vector<std::uint32_t> order(const std::vector<std::uint32_t>& sectors) const;
    bool holdsSyncWord(std::uint32_t sector) const;
    // The sync words' offsets in the image, the last first: an update after the golden
    // image that jumps to it.
    std::vector<std::uint32_t> syncWordsLastFirst() const;
    // Sets the sync words in `bytes` (the image's copy) to 0xFF, as the first pass
    // writes them; restore() puts the image's back.
    void erase(std::vector<std::uint8_t>& bytes) const;
    void restore(std::vector<std::uint8_t>& bytes, const std::uint8_t* image) const;

    static constexpr std::uint32_t kSyncWordBytes = 4;
    // How far into a sector a run looks for old sync words to program to 0 before its
    // first erase: the lead-in and packets a bitstream starts with.
    static constexpr std::uint32_t kOldHeaderProbe = 4096;
    // Where `bytes` hold a sync word, on any byte.
    static std::vector<std::uint32_t> syncWordsIn(const std::vector<std::uint8_t>& bytes);

private:
    std::vector<std::uint32_t> syncWords;  // offsets, ascending
    std::uint32_t sectorSize;
};
