// A power cut (power#N): what an operation under way leaves on the flash, drawn
// repeatably, and the weak bits an erase cut short leaves until the next erase.
#include <gtest/gtest.h>

#include <bitset>
#include <filesystem>

#include "sim_client.h"

using namespace simtest;

namespace {

constexpr std::uint32_t kPage = 0x100;
constexpr std::uint32_t kPageBytes = 256;
constexpr std::uint32_t kSectorBytes = 64 * 1024;

std::size_t zeroBits(const Bytes& bytes) {
    std::size_t zeros = 0;
    for (const std::uint8_t b : bytes) zeros += 8 - std::bitset<8>(b).count();
    return zeros;
}

// Calls 1-4 set the channel up (open, two bit modes, a write), 5 sets the write
// enable latch, 6 sends the page program; 25 queue queries of 10 us each take about
// half of its 0.5 ms, and the power goes at call 32.
TEST(simPower, ACutPageProgramMakesSomeOfItsChangesTheSameWayEachTime) {
    FlashFolder folder;
    Bytes first;
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        std::filesystem::remove_all(folder.path);
        std::filesystem::create_directory(folder.path);
        useEnvironment({{"VORNA_SIM_FLASH_DIR", folder.path}, {"VORNA_SIM_FAULTS", "power#32"}});
        {
            Channel channel;
            channel.writeEnable();
            channel.command(concat({{kPageProgram}, addressBytes(kPage), Bytes(kPageBytes, 0x00)}));
            std::uint32_t word = 0;
            for (int call = 7; call < 32; ++call) ASSERT_EQ(FT_GetQueueStatus(channel.handle(), &word), FT_OK) << call;
            EXPECT_EQ(FT_GetQueueStatus(channel.handle(), &word), FT_IO_ERROR) << "the module lost power";
        }
        useEnvironment({{"VORNA_SIM_FLASH_DIR", folder.path}});  // powered again
        Channel after;
        EXPECT_EQ(after.status(), 0) << "no write enable, not busy";
        const Bytes page = after.readFlash(kPage, kPageBytes);
        EXPECT_GT(zeroBits(page), kPageBytes * 8 / 10);
        EXPECT_LT(zeroBits(page), kPageBytes * 8 * 9 / 10);
        EXPECT_EQ(after.readFlash(kPage - 1, 1), Bytes{0xFF}) << "nothing outside the page";
        if (attempt == 0) {
            first = page;
        } else {
            EXPECT_EQ(page, first) << "the same cut leaves the same bits";
        }
    }
}

// An erase cut short sets some of its 0 bits and leaves some weak: they read 0 or 1
// at random, across processes, until the next erase takes them.
TEST(simPower, ACutEraseLeavesWeakBitsUntilTheNextErase) {
    FlashFolder folder;
    const std::string weakFile = folder.path + "/flash0.weak";
    useEnvironment({{"VORNA_SIM_FLASH_DIR", folder.path}, {"VORNA_SIM_FAULTS", "power#9"}});
    {
        Channel channel;  // calls 1-4
        const Bytes zeros(kSectorBytes, 0x00);
        ASSERT_EQ(vornaSimFlashPoke(0, 0, zeros.data(), kSectorBytes), 0);
        ASSERT_EQ(FT_SetTimeouts(channel.handle(), 300, 0), FT_OK);  // 5
        channel.writeEnable();                                       // 6
        channel.command(concat({{kSectorErase}, addressBytes(0)}));  // 7: 0.7 s of erase
        std::uint8_t byte = 0;
        std::uint32_t got = 0;
        EXPECT_EQ(FT_Read(channel.handle(), &byte, 1, &got), FT_OK);  // 8: nothing comes for 300 ms
        std::uint32_t word = 0;
        EXPECT_EQ(FT_GetQueueStatus(channel.handle(), &word), FT_IO_ERROR);  // 9: the cut
    }
    EXPECT_TRUE(std::filesystem::exists(weakFile));
    useEnvironment({{"VORNA_SIM_FLASH_DIR", folder.path}});
    Channel after;
    const Bytes once = after.readFlash(0, kSectorBytes);
    const Bytes again = after.readFlash(0, kSectorBytes);
    EXPECT_GT(zeroBits(once), kSectorBytes * 8 / 5) << "not erased";
    EXPECT_LT(zeroBits(once), kSectorBytes * 8 * 4 / 5) << "not as it was";
    EXPECT_NE(once, again) << "weak bits read at random";
    EXPECT_EQ(after.readFlash(kSectorBytes, 1), Bytes{0xFF}) << "nothing outside the sector";
    after.erase(kSectorErase, 0);
    EXPECT_EQ(after.readFlash(0, kSectorBytes), Bytes(kSectorBytes, 0xFF));
    after.close();
    EXPECT_FALSE(std::filesystem::exists(weakFile));
}

}  // namespace
