#include "cli/image_bytes.h"

#include <algorithm>

#include "engine/digest.h"

namespace {

constexpr std::uint32_t kChunkBytes = 1 << 20;  // a stop is seen within a few milliseconds

}  // namespace

ImageRead readImageBytes(const std::string& path, std::uint64_t largest, const std::function<bool()>& stopAsked) {
    ImageRead result;
    std::uint64_t size = 0;
    bool regular = false;
    if (const std::uint32_t error = system_file::sizeOf(path, size, regular); error != 0) {
        result.problem = "cannot read " + path + ": " + system_file::describeError(error);
        return result;
    }
    // A FIFO or a device would block or never end: only a file is an image.
    if (!regular) {
        result.problem = path + " is not a regular file (a folder, a device or a FIFO); nothing was read";
        return result;
    }
    if (size > largest) {
        result.problem = path + " is " + std::to_string(size) + " bytes, more than such a file may hold (" +
                         std::to_string(largest) + ")";
        return result;
    }
    auto image = std::make_shared<ImageBytes>();
    image->path = path;
    system_file::Input file;
    if (const std::uint32_t error = file.open(system_file::nativePath(path)); error != 0) {
        result.problem = "cannot read " + path + ": " + system_file::describeError(error);
        return result;
    }
    // One byte more than the size allows shows a file that grew since it was measured.
    for (std::uint64_t done = 0;;) {
        if (stopAsked && stopAsked()) {
            result.stopped = true;
            return result;
        }
        const std::uint32_t room = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunkBytes, largest + 1 - done));
        image->bytes.resize(done + room);
        std::uint32_t got = 0;
        if (const std::uint32_t error = file.read(image->bytes.data() + done, room, got); error != 0) {
            result.problem = "cannot read " + path + ": " + system_file::describeError(error);
            return result;
        }
        done += got;
        image->bytes.resize(done);
        if (done > largest) {
            result.problem = path + " grew past " + std::to_string(largest) + " bytes while it was read";
            return result;
        }
        if (got < room) break;
    }
    image->identity = file.identity();
    const auto digest = sha256Of(image->bytes.data(), image->bytes.size(), stopAsked);
    if (!digest) {
        result.stopped = stopAsked && stopAsked();
        if (!result.stopped) result.problem = "cannot take the SHA-256 of " + path;
        return result;
    }
    image->sha256 = *digest;
    result.image = std::move(image);
    return result;
}
