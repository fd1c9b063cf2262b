// Flash contents in files (VORNA_SIM_FLASH_DIR), and in memory without them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim_client.h"

using namespace simtest;

namespace {

constexpr std::size_t kFlashSize = 16u << 20;

// Returns only the bytes the file really had: gcount trims the buffer, so a missing file or an
// offset past its end gives an empty result, never zero padding that could pass for contents.
Bytes readBytes(const std::string& path, std::size_t offset, std::size_t n) {
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    Bytes bytes(n);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    return bytes;
}

TEST(simPersistence, MissingFileIsCreatedErasedAtOpen) {
    const FlashFolder flash;
    const std::string& folder = flash.path;
    useEnvironment({{"VORNA_SIM_FLASH_DIR", folder}});
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(1, &handle), FT_OK);
    const std::string path = folder + "/flash1.bin";
    // Size and contents are checked while the handle is still open, so the file has to be complete
    // after FT_Open and not just after FT_Close.
    ASSERT_EQ(std::filesystem::file_size(path), kFlashSize);
    const Bytes all = readBytes(path, 0, kFlashSize);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0xFF), static_cast<std::ptrdiff_t>(kFlashSize));
    // Only index 1 was opened, so the file of index 0 must not appear.
    EXPECT_FALSE(std::filesystem::exists(folder + "/flash0.bin"));
    EXPECT_EQ(FT_Close(handle), FT_OK);
}

TEST(simPersistence, ContentsSurviveCloseAndANewRun) {
    const FlashFolder flash;
    const std::string& folder = flash.path;
    useEnvironment({{"VORNA_SIM_FLASH_DIR", folder}});
    {
        Channel channel;
        channel.program(0x1234, {0x01, 0x02, 0x03});
    }
    // The inner block has closed the channel by now. The fourth byte, one past the programmed
    // three, must still read erased.
    EXPECT_EQ(readBytes(folder + "/flash0.bin", 0x1234, 4), (Bytes{0x01, 0x02, 0x03, 0xFF}));
    // Resetting the emulator here means the second read has to get its bytes from the file and not
    // from memory left over from the first channel.
    useEnvironment({{"VORNA_SIM_FLASH_DIR", folder}});
    Channel channel;
    EXPECT_EQ(channel.readFlash(0x1234, 4), (Bytes{0x01, 0x02, 0x03, 0xFF}));
}

TEST(simPersistence, PreparedFileIsWhatTheFlashHolds) {
    const FlashFolder flash;
    const std::string& folder = flash.path;
    // The unnamed stream is destroyed at the end of this statement, which flushes the five bytes
    // before the emulator starts and opens the file.
    std::ofstream(folder + "/flash0.bin", std::ios::binary) << "Vorna";  // a short file: the rest is erased
    useEnvironment({{"VORNA_SIM_FLASH_DIR", folder}});
    Channel channel;
    EXPECT_EQ(channel.readFlash(0, 6), (Bytes{'V', 'o', 'r', 'n', 'a', 0xFF}));
}

TEST(simPersistence, WithoutAFolderTheFlashLivesForTheProcess) {
    useEnvironment();
    {
        Channel channel;
        channel.program(0x10, {0x42});
    }
    {
        // No useEnvironment between the two blocks: closing a channel alone must keep the
        // contents. The reset further down is what erases them.
        Channel channel;
        EXPECT_EQ(channel.readFlash(0x10, 1), Bytes{0x42});
    }
    useEnvironment();
    Channel channel;
    EXPECT_EQ(channel.readFlash(0x10, 1), Bytes{0xFF});
}

}  // namespace
