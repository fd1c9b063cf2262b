// What reaches the terminal: every line the command line prints goes through here, so
// nothing a device or a file name holds can act on the terminal. Control characters
// are shown as \xNN; so is every byte outside ASCII unless the locale's character set
// is UTF-8, and then every byte that is not valid UTF-8.
#pragma once

#include <cstddef>
#include <string>

// The text (UTF-8, or any bytes) as it may be printed here.
std::string forTerminal(const std::string& text);

// For a table's column: the characters UTF-8 text holds (a character counted once),
// and the text padded with blanks to at least `width` of them.
std::size_t characters(const std::string& text);
std::string padded(const std::string& text, std::size_t width);
