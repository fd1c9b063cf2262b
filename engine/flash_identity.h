// What a flash's identification and status register mean, in words.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

#include "engine/flash_parts.h"

// Manufacturer, part family and capacity from the first three bytes that 0x9F
// answers; the raw bytes when the part is not one we know.
wxString describeIdentification(const std::uint8_t* id, std::size_t count);

// The status register bit by bit, and the range its block-protect bits cover on
// the part (status2: its status register 2, where it has one); a part the table
// does not have gets the bits every part shares.
std::vector<wxString> describeStatusRegister(std::uint8_t status, const FlashPartInfo* part, std::uint8_t status2 = 0);
