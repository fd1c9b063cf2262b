// Reading a raw image file into the image buffer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/vornaconfig.h"

namespace {

// The file-name encoding first; UTF-8 when the locale cannot express the name.
wxCharBuffer fileSystemPath(const wchar_t* path) {
    const wxString name(path);
    wxCharBuffer converted = name.fn_str();
    if (converted.length() == 0 && !name.empty()) converted = name.utf8_str();
    return converted;
}

}  // namespace

std::uint32_t vornaConfig::loadImageFile(const wchar_t* path) { return loadImagePath(fileSystemPath(path)); }

std::uint32_t vornaConfig::loadImagePath(const char* path) {
    if (imageBufferMissing()) return kStatusNoImageBuffer;

    const int file = ::open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        const int error = errno;
        logMessage("Unable to open the selected file...");
        return static_cast<std::uint32_t>(error);
    }
    // One read may return fewer bytes than the file holds: read to its end or until
    // the buffer is full.
    std::uint32_t total = 0;
    while (total < kImageBufferSize) {
        const ssize_t got = ::read(file, imageBuffer.get() + total, kImageBufferSize - total);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            logMessage("Unable to read the selected file...");
            ::close(file);
            if (total > 0) {
                // The earlier image's start is overwritten: it is no longer whole.
                imageLength = 0;
                logMessage("The image loaded before is lost, load an image again...");
            }
            return static_cast<std::uint32_t>(error);
        }
        if (got == 0) break;
        total += static_cast<std::uint32_t>(got);
    }
    imageLength = total;
    struct stat info {};
    if (::fstat(file, &info) == 0) {
        imageFileDevice = static_cast<std::uint64_t>(info.st_dev);
        imageFileInode = static_cast<std::uint64_t>(info.st_ino);
    }
    if (imageLength == 0) logMessage("Failed to read the selected file...");
    ::close(file);
    return 0;
}
