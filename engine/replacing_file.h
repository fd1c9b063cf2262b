// A file written whole or not at all: the bytes go to a temporary file beside it,
// which replaces it by a rename only once everything is written. Paths are bytes
// as system_file takes them.
#pragma once

#include <cstddef>
#include <string>

#include "engine/system_file.h"

class ReplacingFile {
public:
    ReplacingFile() = default;
    ~ReplacingFile();  // an uncommitted temporary file is removed
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    // Creates the temporary file; false, with system_file::lastError() set, when the
    // folder takes none.
    bool open(const std::string& path);
    bool write(const void* bytes, std::size_t n);
    bool commit();

private:
    std::string path_;
    std::string temporary_;
    system_file::Output file_;
};

// Whether two paths name the same file, under whatever names.
bool sameFile(const std::string& a, const std::string& b);
