// Block protection as the N25Q128's datasheet tables it, and the refusal's edges:
// every BP3-BP0 level from the top and from the bottom, and an image just clear of
// the protected range, touching its first byte, starting at its last byte, and just
// past it.
#include <gtest/gtest.h>

#include "engine/vornaconfig.h"

namespace {

// Protected 64 KiB sectors for BP3-BP0 = 0 .. 15, from the datasheet's table.
constexpr std::uint32_t kSectorsOfLevel[16] = {0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 256, 256, 256, 256, 256, 256};
constexpr std::uint8_t kTopBottom = 0x20;  // TB, status bit 5

// BP0 is status bit 2, BP1 bit 3, BP2 bit 4, BP3 bit 6.
std::uint8_t statusOfLevel(unsigned level) {
    return static_cast<std::uint8_t>(((level & 8) << 3) | ((level & 7) << 2));
}

struct Edge {
    const char* name;
    std::uint32_t address;
    std::uint32_t length;
    bool erasesInto;
};

// The edges of a range that exist on a 16 MiB flash.
std::vector<Edge> edgesOf(std::uint32_t first, std::uint32_t size) {
    const std::uint32_t last = first + size - 1;
    std::vector<Edge> edges;
    if (first > 0) {
        edges.push_back({"ending right before it", 0, first, false});
        edges.push_back({"touching its first byte", 0, first + 1, true});
        edges.push_back({"one sector touching its first byte", first - kSectorSize, kSectorSize + 1, true});
    }
    edges.push_back({"starting at its last byte", last, 1, true});
    edges.push_back({"inside its last sector", last + 1 - kSectorSize, kSectorSize, true});
    if (last + 1 < kFlashSize) {
        edges.push_back({"starting right after it", last + 1, kFlashSize - last - 1, false});
        edges.push_back({"one byte starting right after it", last + 1, 1, false});
    }
    return edges;
}

TEST(Protection, EveryLevelFromTheTopAndFromTheBottom) {
    for (unsigned level = 0; level < 16; ++level) {
        for (const bool fromBottom : {false, true}) {
            const std::uint8_t status = static_cast<std::uint8_t>(statusOfLevel(level) | (fromBottom ? kTopBottom : 0));
            SCOPED_TRACE(::testing::Message() << "status 0x" << std::hex << unsigned{status});
            const std::uint32_t size = kSectorsOfLevel[level] * kSectorSize;
            const std::uint32_t first = fromBottom ? 0 : kFlashSize - size;
            const vornaConfig::ProtectedRange range = vornaConfig::protectedRange(status);
            ASSERT_EQ(range.size, size);
            if (size == 0) {
                EXPECT_FALSE(vornaConfig::erasesInto(range, 0, kFlashSize)) << "nothing is protected";
                continue;
            }
            ASSERT_EQ(range.first, first);
            for (const Edge& edge : edgesOf(first, size)) {
                EXPECT_EQ(vornaConfig::erasesInto(range, edge.address, edge.length), edge.erasesInto)
                    << "an image " << edge.name << " (0x" << std::hex << edge.address << ", " << std::dec
                    << edge.length << " bytes)";
            }
        }
    }
}

TEST(Protection, WriteEnableBusyAndSrwdBitsProtectNothing) {
    const vornaConfig::ProtectedRange range = vornaConfig::protectedRange(0x83);  // SRWD, WEL, WIP
    EXPECT_EQ(range.size, 0u);
    EXPECT_FALSE(vornaConfig::erasesInto(range, 0, kFlashSize));
}

}  // namespace
