// What reaches the terminal: every line the command line prints goes through here, so
// nothing a device or a file name holds can act on the terminal. Control characters
// are shown as \xNN; so is every byte outside ASCII unless the locale's character set
// is UTF-8, and then every byte that is not valid UTF-8.
#pragma once

#include <string>

// The text (UTF-8, or any bytes) as it may be printed here.
std::string forTerminal(const std::string& text);
