// Bytes from outside (a device's serial and description, a file's name) as text that
// is safe to show: nothing in them can move a terminal's cursor, clear its screen or
// make it type or show the rest of a line reordered, and nothing is lost without a
// trace. Each control character (bidi controls too) and each byte that cannot be
// shown is written as \xNN.
#pragma once

#include <wx/string.h>

#include <string>

namespace shown {

// UTF-8 text: valid UTF-8 stays, but for control characters (C0, DEL, C1 and bidi).
std::string utf8(const std::string& bytes);
// ASCII text: every byte outside the printable ASCII range escaped.
std::string ascii(const std::string& bytes);
// The engine's form of device bytes in its lines: utf8() as a wide string.
wxString text(const std::string& bytes);
// Whether a byte continues a UTF-8 character begun before it.
bool continuesCharacter(unsigned char byte);

}  // namespace shown
