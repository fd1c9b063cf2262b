// Before a run on a flash known only by its SFDP: its sector erase tried once on the
// last sector the image needs, which the run erases anyway, to see that it erases
// exactly the size its SFDP gives, the bytes around it unchanged. Some SFDP tables
// are wrong about their erase sizes; a part that erases more than it says would take
// bytes the run must not touch, one that erases less would leave old data under new.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <wx/string.h>

#include "engine/flash_part.h"

struct EraseTestPlace {
    std::uint32_t sector = 0;  // the sector tried, one the run erases
    std::uint8_t eraseCode = 0;  // the part's 64 KiB erase, as its SFDP gives it
    // The image's bytes, [imageStart, imageEnd), and the bytes the run keeps among
    // them (address, length): the test marks the image's own bytes only.
    std::uint32_t imageStart = 0;
    std::uint32_t imageEnd = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
    // The sectors the run erases anyway: what an erase does there is no loss, and weak
    // bits an earlier erase cut short left there prove nothing.
    std::vector<std::uint32_t> runErases;
    // Sectors around it that hold bits an erase cut short left weak (they read
    // differently from one read to the next): what they read proves nothing.
    std::vector<std::uint32_t> weak;
    // Who says the erase takes 64 KiB: "the flash's SFDP says its", "taken for a N25Q128A, its".
    std::string claim = "the flash's SFDP says its";
    std::uint32_t flashSize = 0;
};

struct EraseTestOutcome {
    FT_STATUS status = FT_OK;  // kStatusEraseTest for an erase of another size
    // What the test found, a line for the log; empty for a read or erase that failed,
    // which the caller says.
    wxString line;
};

// Marks the places an erase of the sector must clear (the image's words in its first
// and last page, programmed to 0; never a byte the run keeps), erases the sector and
// reads back the aligned 256 KiB around it and the sectors on either side: the sector
// must read erased, every byte of the sectors around it that the run does not erase
// as before (bytes that read differently twice before, weak bits, are not counted).
// Bytes outside it that the erase took are written back from what was read first.
EraseTestOutcome testSectorErase(FlashPart& flash, const EraseTestPlace& place);
// The sectors the test reads around the tried one that the run does not erase: the
// ones a run keeps while it tests.
std::vector<std::uint32_t> sectorsAround(const EraseTestPlace& place);
// The four-byte words the test programs to 0 before its erase, by address: a journal of
// kept bytes must allow for them, as for the old sync words a run zeroes. None
// overlaps a kept byte.
std::vector<std::uint32_t> markedWords(const EraseTestPlace& place);
