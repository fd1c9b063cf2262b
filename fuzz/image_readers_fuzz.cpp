// The image readers on any bytes: a bitstream or Intel HEX reader either refuses
// with a reason or yields data that lies inside the file and inside the largest flash.
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/flash_parts.h"
#include "engine/image_formats.h"

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t length) {
    recogniseImage(bytes, length);
    ImageInfo info;
    std::string error;
    std::size_t offset = 0;
    if (readBitstream(bytes, length, info, offset, error)) {
        check(info.format == ImageFormat::Bitstream && offset + info.length == length);
    } else {
        check(!error.empty());
    }
    std::vector<std::uint8_t> data;
    error.clear();
    if (readIntelHex(bytes, length, data, info, error)) {
        check(info.format == ImageFormat::IntelHex && data.size() == info.length && info.length > 0);
        check(std::uint64_t{info.address} + info.length <= kLargestFlashSize);
    } else {
        check(!error.empty());
    }
    return 0;
}
