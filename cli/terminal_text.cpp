#include "cli/terminal_text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

#include "engine/shown_text.h"

namespace {

#ifdef _WIN32
// A console shows UTF-8 under code page 65001; a file or a pipe takes it as it is.
bool printsUtf8() {
    DWORD mode = 0;
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    return !console || GetConsoleOutputCP() == CP_UTF8;
}
#else
// The character set the locale's variables name, as setlocale(LC_CTYPE, "") would
// take it, without changing the process's own locale.
bool printsUtf8() {
    const char* value = nullptr;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* set = std::getenv(name);
        if (set != nullptr && *set != '\0') {
            value = set;
            break;
        }
    }
    if (value == nullptr) return false;
    std::string lowered(value);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    return lowered.find("utf-8") != std::string::npos || lowered.find("utf8") != std::string::npos;
}
#endif

}  // namespace

std::string forTerminal(const std::string& text) {
    static const bool utf8 = printsUtf8();
    return utf8 ? shown::utf8(text) : shown::ascii(text);
}

std::size_t characters(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return !shown::continuesCharacter(static_cast<unsigned char>(c)); }));
}

std::string padded(const std::string& text, std::size_t width) {
    const std::size_t has = characters(text);
    return text + std::string(width > has ? width - has : 0, ' ');
}
