// Whatever a client sends, the library answers and never falls over.
#include <gtest/gtest.h>

#include <random>

#include "sim_client.h"

using namespace simtest;

namespace {

// Random MPSSE traffic, biased towards real opcodes, with random D2XX calls between.
TEST(simRobustness, RandomTrafficIsAlwaysAnswered) {
    useEnvironment({{"VORNA_SIM_DEVICES", "A;B"}, {"VORNA_SIM_FAULTS", "flash:flip@5"}});
    // A fixed seed repeats the same sequence of calls on each run, so a failing step can be
    // reproduced.
    std::mt19937 random(20240611);
    const std::uint8_t opcodes[] = {0x10, 0x11, 0x13, 0x19, 0x20, 0x22, 0x24, 0x28, 0x31, 0x33, 0x34, 0x3F,
                                    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x8A, 0x8B, 0x8E, 0x8F,
                                    0x88, 0x9C, 0x9D, 0xAA, 0x4B, 0x06, 0x02, 0xC7, 0x05, 0x9F};
    FT_HANDLE handles[2] = {};
    ASSERT_EQ(FT_Open(0, &handles[0]), FT_OK);
    ASSERT_EQ(FT_Open(1, &handles[1]), FT_OK);
    // Large enough for the longest read below, 69999 bytes.
    Bytes buffer(70000);
    for (int step = 0; step < 3000; ++step) {
        const FT_HANDLE handle = handles[random() % 2];
        std::uint32_t moved = 0;
        switch (random() % 8) {
        // Three times in four this selects MPSSE mode (2), otherwise reset (0), so writes also
        // reach a channel that is not in MPSSE mode.
        case 0: ASSERT_EQ(FT_SetBitMode(handle, 0, random() % 4 ? 2 : 0), FT_OK); break;
        case 1: ASSERT_EQ(FT_Purge(handle, random() % 4), FT_OK); break;
        case 2: ASSERT_EQ(FT_GetQueueStatus(handle, &moved), FT_OK); break;
        // Only the status is checked, because how many bytes are waiting depends on the random
        // traffic before.
        case 3: ASSERT_EQ(FT_Read(handle, buffer.data(), random() % 70000, &moved), FT_OK); break;
        // Values 4 to 7 land here, so about half the steps write.
        default: {
            const std::size_t n = 1 + random() % 64;
            for (std::size_t i = 0; i < n; ++i) {
                // About two bytes in three come from the table, the rest are arbitrary. Lengths
                // and arguments are drawn the same way, so a command may be cut off at the end of
                // one write and take its remaining bytes from the next.
                buffer[i] = random() % 3 ? opcodes[random() % sizeof opcodes] : static_cast<std::uint8_t>(random());
            }
            ASSERT_EQ(FT_Write(handle, buffer.data(), static_cast<std::uint32_t>(n), &moved), FT_OK);
            ASSERT_EQ(moved, n);
        }
        }
    }
    EXPECT_EQ(FT_Close(handles[0]), FT_OK);
    EXPECT_EQ(FT_Close(handles[1]), FT_OK);
}

}  // namespace
