// An image file read once: checked to be a regular file of a size an image may have
// before a byte is read, read whole, and its SHA-256 taken from those same bytes. A
// run, or every module of a station, is programmed from them, so a file changed on
// the disk meanwhile changes nothing, and the digest in the records is what was
// programmed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/system_file.h"

struct ImageBytes {
    std::string path;  // as given, bytes
    std::vector<std::uint8_t> bytes;
    std::string sha256;  // lower-case hex
    system_file::Identity identity;
};

struct ImageRead {
    std::shared_ptr<const ImageBytes> image;  // null when refused
    std::string problem;                      // why, in words, when refused
    bool stopped = false;                     // a stop request ended the reading
};

// `largest`: the most bytes the file may hold. `stopAsked` is looked at between
// chunks of the reading and the hashing.
ImageRead readImageBytes(const std::string& path, std::uint64_t largest, const std::function<bool()>& stopAsked);
