// The flash after a failed run, in words.
#include "engine/flash_after.h"

#include <cstdio>

#include "engine/flash_part.h"

namespace {

// The image's sectors, whole: what a run erases.
std::string sectorsOf(const Image& image) {
    const std::uint32_t first = image.address();
    const std::uint32_t last = (first + image.length() + kSectorSize - 1) / kSectorSize * kSectorSize - 1;
    char text[32];
    std::snprintf(text, sizeof text, "0x%06x-0x%06x", first, last);
    return text;
}

}  // namespace

std::string flashAfterFailure(RunStep step, const Image& image, bool moduleLost, const RunAgain& how) {
    const std::string once = moduleLost ? " once the module is back" : "";
    if (step == RunStep::EraseTest) {
        return std::string("the image's first and last sectors, which the erase test tries, may be erased, the bytes "
                           "around them are as they were or written back as the run ended: ") + how.again + once;
    }
    if (step == RunStep::WriteBackOfKeptBytes) {
        return std::string("the image was not written; where the bytes an earlier run kept go back, the flash may be "
                           "partly erased or written, the rest of it is as it was: ") + how.again + once;
    }
    if (stepWritesFlash(step)) {
        const std::string alone =
            image.sectorsWithoutData() > 0 ? " (but for the sectors the file places no data in, left alone)" : "";
        return "the flash at " + sectorsOf(image) + alone +
               " may hold part of the image and partly erased data, the rest of it is as it was: " + how.again + once;
    }
    if (step == RunStep::ReadBack) {
        return "the image was written to " + sectorsOf(image) + " but not read back: " + how.check + once;
    }
    return "";
}
