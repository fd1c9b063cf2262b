// Arbitrary byte streams into the emulated MPSSE, split across writes at arbitrary
// points, with whatever comes back read out: the emulator must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/exports.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    unsetenv("VORNA_SIM_DEVICES");
    unsetenv("VORNA_SIM_FLASH_DIR");
    unsetenv("VORNA_SIM_TRACE");
    unsetenv("VORNA_SIM_STATS");
    unsetenv("VORNA_SIM_FAULTS");
    unsetenv("VORNA_SIM_SPEED");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    vornaSimReset();
    FT_HANDLE handle = nullptr;
    if (FT_Open(0, &handle) != FT_OK) std::abort();
    FT_SetBitMode(handle, 0x03, FT_BITMODE_MPSSE);

    // The first byte sets how the rest is cut into writes.
    const std::size_t piece = data[0] % 64 + 1;
    std::uint8_t answer[4096];
    for (std::size_t at = 1; at < size; at += piece) {
        std::uint32_t written = 0;
        const std::size_t n = size - at < piece ? size - at : piece;
        FT_Write(handle, const_cast<std::uint8_t*>(data + at), static_cast<std::uint32_t>(n), &written);
        std::uint32_t waiting = 0;
        FT_GetQueueStatus(handle, &waiting);
        std::uint32_t received = 0;
        FT_Read(handle, answer, waiting < sizeof answer ? waiting : sizeof answer, &received);
        if (received > sizeof answer) std::abort();
    }
    FT_Close(handle);
    return 0;
}
