// Where a verification's read-back is saved: a file name, or none. The window's dump
// is Out.bin in the current folder, created or emptied as a verification starts and
// filled once the read-back is whole. A dump that replaces its file goes through a
// temporary file and a rename instead, so it is written whole or not at all. A dump
// is never written over the loaded image file.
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

    void choose(const std::string& path, bool replaceWhole);
    // For a dump that replaces its file, before anything is touched: empty when the
    // path can take it, else why not. A stream (a FIFO) is opened now and kept.
    std::string claim();
    // Whether the last verification's dump that replaces its file could not be written.
    bool lost() const { return wasLost; }

    // A verification of `image` starts: whether its read-back is saved. The window's
    // file is created or emptied now.
    bool begin(const Image& image, const Log& log);
    // The read-back, `count` bytes, saved where begin said; `stop` ends a wait for a
    // stream's reader.
    void save(const std::uint8_t* bytes, std::uint32_t count, const std::function<bool()>& stop, const Log& log);
    // The verification is over, saved or not: the window's file is closed.
    void end();

private:
    // The file a dump that replaces its file writes, then renames into place.
    void replace(const std::uint8_t* bytes, std::uint32_t count, const std::function<bool()>& stop, const Log& log);

    std::string path = "Out.bin";
    bool replaces = false;
    std::unique_ptr<ReplacingFile> claimed;  // claimed before the run
    system_file::Output windowFile;          // the window's dump, open from begin to save
    bool saving = false;
    bool wasLost = false;
};
