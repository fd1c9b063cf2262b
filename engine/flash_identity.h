// What a flash's identification and status register mean, in words.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <vector>

// Manufacturer, part family and capacity from the first three bytes that 0x9F
// answers; the raw bytes when the part is not one we know.
wxString describeIdentification(const std::uint8_t* id, std::size_t count);

// The status register bit by bit, and the range its block-protect bits cover on a
// 16 MiB part with 64 KiB sectors.
std::vector<wxString> describeStatusRegister(std::uint8_t status);
