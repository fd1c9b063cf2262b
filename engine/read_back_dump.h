// Where a verification's read-back is saved: a file name, or none. The window's dump
// is Out.bin in the current folder. A dump goes through a temporary file and a rename,
// so it is written whole or not at all: the file there before stays when the new one
// cannot be written whole, or when the read-back fails. A dump is never written over
// the loaded image file.
#pragma once

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/image.h"
#include "engine/replacing_file.h"
#include "engine/system_file.h"

class ReadBackDump {
public:
    using Log = std::function<void(const wxString&)>;

    // Empty: no dump.
    void choose(const std::string& path);
    // Before anything is touched: empty when the path can take the dump, else why not.
    // A stream (a FIFO) is opened now and kept.
    std::string claim();
    // Whether the last verification's dump could not be written.
    bool lost() const { return wasLost; }

    // A verification of `image` starts: whether its read-back is saved.
    bool begin(const Image& image, const Log& log);
    // The read-back, `count` bytes, saved where begin said; `stop` ends a wait for a
    // stream's reader.
    void save(const std::uint8_t* bytes, std::uint32_t count, const std::function<bool()>& stop, const Log& log);

private:
    std::string path = "Out.bin";
    std::unique_ptr<ReplacingFile> claimed;  // claimed before the run
    bool saving = false;
    bool wasLost = false;
};
