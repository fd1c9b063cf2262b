// Saving a verification's read-back.
#include "engine/read_back_dump.h"

#include "engine/shown_text.h"

void ReadBackDump::choose(const std::string& newPath) {
    path = newPath;
    claimed.reset();
}

std::string ReadBackDump::claim() {
    claimed = std::make_unique<ReplacingFile>();
    return claimed->claim(path);
}

bool ReadBackDump::begin(const Image& image, const Log& log) {
    wasLost = false;
    saving = !path.empty() && !image.isFile(path);
    if (!path.empty() && !saving) {
        log(wxString::From8BitData(path.c_str()) + " is the loaded image file: the read-back is not written over it...");
    }
    return saving;
}

void ReadBackDump::save(const std::uint8_t* bytes, std::uint32_t count, const std::function<bool()>& stop,
                        const Log& log) {
    if (!saving) return;
    // A dump is written once: a later run claims its path anew.
    std::unique_ptr<ReplacingFile> file = claimed ? std::move(claimed) : std::make_unique<ReplacingFile>();
    // A FIFO's reader may stall: a stop request ends the wait for it.
    file->stopWhen(stop);
    if (!file->open(path) || !file->write(bytes, count) || !file->commit()) {
        wasLost = true;
        log(wxString::Format("Unable to write %s (%s), the read-back was not saved...", shown::text(path),
                             wxString::FromUTF8(file->problem())));
    }
}
