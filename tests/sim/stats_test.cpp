// The statistics line appended at each FT_Close (VORNA_SIM_STATS).
#include <gtest/gtest.h>

#include <regex>

#include "sim_client.h"

using namespace simtest;

namespace {

// The key must be followed by a colon, one space and an unsigned number. A missing key fails the
// test and returns -1, so the remaining fields are still checked.
double field(const std::string& json, const std::string& key) {
    std::smatch match;
    const std::regex pattern("\"" + key + "\": ([0-9.]+)");
    EXPECT_TRUE(std::regex_search(json, match, pattern)) << key << " in " << json;
    return match.empty() ? -1 : std::stod(match[1]);
}

TEST(simStats, OneLinePerCloseWithTheChannelsWork) {
    const std::string path = freshPath("stats.jsonl");
    useEnvironment({{"VORNA_SIM_STATS", path}});
    // Taken before the channel opens, so the span compared below includes the set-up traffic.
    const double opened = vornaSimVirtualSeconds();
    Channel channel;
    const Bytes program = concat({{kPageProgram}, addressBytes(0x100), Bytes(256, 0x00)});
    const Bytes read = concat({{kRead}, addressBytes(0x100)});
    channel.writeEnable();
    channel.command(program);
    const int busyPolls = channel.waitReady();
    channel.command(read, 16);
    channel.close();
    const double closed = vornaSimVirtualSeconds();

    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& json = lines[0];
    // Adds the last poll, the one that answered ready.
    const int polls = busyPolls + 1;
    const std::size_t setup = 6;
    const std::size_t statusPoll = Channel::commandBytes({kReadStatus}, 1).size();
    // One write each for set-up, write enable and page program, a write and a read for each poll,
    // then a write and a read for the data. With 3 polls that is 3 + 6 + 2 = 11.
    EXPECT_EQ(field(json, "usb_transactions"), 1 + 1 + 1 + 2 * polls + 2);
    // With 3 polls: 6 + 10 + 269 + 3 * 14 + 17 = 344 bytes.
    EXPECT_EQ(field(json, "bytes_to_device"), setup + Channel::commandBytes({kWriteEnable}).size() +
                                                  Channel::commandBytes(program).size() + polls * statusPoll +
                                                  Channel::commandBytes(read, 16).size());
    // Each poll returns one status byte, and the final read returns 16.
    EXPECT_EQ(field(json, "bytes_from_device"), polls + 16);
    EXPECT_EQ(field(json, "busy_polls"), busyPolls);
    EXPECT_NEAR(field(json, "virtual_seconds"), closed - opened, 1e-9);
    EXPECT_NE(json.find("\"spi_commands\": {\"0x02\": 1, \"0x03\": 1, \"0x05\": " + std::to_string(polls) +
                        ", \"0x06\": 1}"),
              std::string::npos)
        << json;
    // Guards the checks above: with no busy poll at all, the busy count would match trivially at
    // 0.
    EXPECT_GT(busyPolls, 0);

    // There is no reset in between, so the second close must append to the same file and leave the
    // first line in place.
    Channel again;
    again.close();
    EXPECT_EQ(readLines(path).size(), 2u);
}

}  // namespace
