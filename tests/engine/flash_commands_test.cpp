// The flash's command set against the emulated N25Q128: framing on the wire and
// what the flash then holds.
#include <cctype>
#include <chrono>
#include <functional>
#include <numeric>
#include <thread>

#include "tests/engine/sim_world.h"

namespace {

using Strings = std::vector<std::string>;
const std::string kCsLow = "80f28b";
const std::string kCsHigh = "80fa8b";

// The writes between chip select low and high, for each command framed that way.
std::vector<Strings> framedCommands(const Strings& writes) {
    std::vector<Strings> commands;
    Strings* current = nullptr;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (writes[i] == kCsLow) {
            commands.emplace_back();
            current = &commands.back();
        } else if (writes[i] == kCsHigh) {
            current = nullptr;
        } else if (current != nullptr && writes[i].rfind("11", 0) == 0 && i + 1 < writes.size()) {
            current->push_back(writes[++i]);  // a WriteBytes: header, then its data
        } else if (current != nullptr && writes[i].rfind("20", 0) == 0) {
            current->push_back("read");
        }
    }
    return commands;
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed = 7) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
    return bytes;
}

class FlashTest : public SimWorld {
protected:
    std::vector<std::uint8_t> readBack(std::uint32_t address, std::uint32_t count) {
        std::vector<std::uint8_t> bytes(count);
        EXPECT_EQ(programmer->link().flash().read(bytes.data(), address, count), 0u);
        return bytes;
    }
};

TEST_F(FlashTest, PageProgramFramingAndContent) {
    openFirstModule();
    const std::vector<std::uint8_t> data = pattern(256);
    ASSERT_EQ(programmer->link().flash().sendSectorErase(0x10000), 0u);  // no write enable first: ignored
    ASSERT_EQ(programmer->link().flash().pageProgram(data.data(), 74496, 256), 0u);
    const std::vector<Strings> commands = framedCommands(writes());
    ASSERT_GE(commands.size(), 4u);
    EXPECT_EQ(commands[0], (Strings{"d8", "01", "00", "00"}));
    EXPECT_EQ(commands[1], (Strings{"06"}));
    EXPECT_EQ(commands[2], (Strings{"02", "01", "23", "00", hex(data)}));
    EXPECT_EQ(commands[3], (Strings{"05", "read"}));
    EXPECT_TRUE(programmer.log.empty());
    EXPECT_EQ(readBack(74496, 256), data);
}

TEST_F(FlashTest, ProgrammingOnlyClearsBitsAndEraseSetsThemAgain) {
    openFirstModule();
    const std::uint8_t first[] = {0xF0, 0xFF};
    const std::uint8_t second[] = {0x3C, 0x0F};
    programmer->link().flash().pageProgram(first, 0, 2);
    programmer->link().flash().pageProgram(second, 0, 2);
    EXPECT_EQ(readBack(0, 3), (std::vector<std::uint8_t>{0x30, 0x0F, 0xFF}));
    programmer->link().flash().writeEnable();
    programmer->link().flash().sendSectorErase(0x1234);
    EXPECT_EQ(programmer->link().flash().waitWhileBusy(), 0u);
    EXPECT_EQ(readBack(0, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST_F(FlashTest, OverlongPageProgramSendsTheFirstPage) {
    openFirstModule();
    const std::vector<std::uint8_t> data = pattern(300);
    EXPECT_EQ(programmer->link().flash().pageProgram(data.data(), 0, 300), 0u);
    EXPECT_EQ(programmer.log, Strings{"Incorrect length requested for page program..."});
    const std::vector<Strings> commands = framedCommands(writes());
    EXPECT_EQ(commands[1].back(), hex(std::vector<std::uint8_t>(data.begin(), data.begin() + 256)));
}

TEST_F(FlashTest, AddressBitsAboveTwentyThreeAreNotSent) {
    openFirstModule();
    programmer->link().flash().sendSectorErase((1u << 24) + 0x10000);
    EXPECT_EQ(framedCommands(writes())[0], (Strings{"d8", "01", "00", "00"}));
}

TEST_F(FlashTest, IdentificationAndStatusRegister) {
    openFirstModule();
    std::uint8_t id[3] = {};
    EXPECT_EQ(programmer->link().flash().readIdentification(id, 3), 0u);
    EXPECT_EQ(hex({id[0], id[1], id[2]}), "20ba18");
    std::uint8_t status = 0xEE;
    EXPECT_EQ(programmer->link().flash().readStatus(status), 0u);
    EXPECT_EQ(status, 0x00);
    programmer->link().flash().writeEnable();
    EXPECT_EQ(programmer->link().flash().writeStatus(0x1C), 0u);  // writeStatus sends no write enable itself
    EXPECT_EQ(programmer->link().flash().waitWhileBusy(), 0u);
    EXPECT_EQ(programmer->link().flash().readStatus(status), 0u);
    EXPECT_EQ(status, 0x1C);
}

TEST_F(FlashTest, FailedCodeWriteReturnsEarlyWithChipSelectLow) {
    // Set-up writes are #1 and #2; #3 lowers chip select, #4 is the code's header,
    // #5 the code itself.
    openFirstModule("FT_Write#5=4");
    std::uint8_t status = 0xEE;
    EXPECT_EQ(programmer->link().flash().readStatus(status), 4u);
    EXPECT_EQ(status, 0xEE);
    const Strings sent = writes();
    EXPECT_EQ(sent.back(), "-");
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kCsHigh), 0) << "chip select stays low";
    for (const std::string& w : sent) EXPECT_NE(w.rfind("20", 0), 0u) << "no read was sent";
}

// A read its owner stops after a chunk ends its frame: the next command is a command,
// not more of the read.
TEST_F(FlashTest, AReadStoppedAfterAChunkRaisesChipSelect) {
    openFirstModule();
    std::vector<std::uint8_t> bytes(65536);
    EXPECT_EQ(programmer->link().flash().read(bytes.data(), 0, 65536, [](std::uint32_t) { return false; }),
              kStatusStopped);
    EXPECT_EQ(writes().back(), kCsHigh);
}

TEST_F(FlashTest, FailedCodeWriteOfAReadIsAFailure) {
    openFirstModule("FT_Write#5=4");  // the 0x03's data byte, as above
    std::uint8_t data[4] = {};
    EXPECT_EQ(programmer->link().flash().read(data, 0, 4), 4u);
}

TEST_F(FlashTest, FailedWriteEnableIsAFailure) {
    openFirstModule("FT_Write#5=4");
    EXPECT_EQ(programmer->link().flash().writeEnable(), 4u);
    std::uint8_t status = 0xEE;
    ASSERT_EQ(programmer->link().flash().readStatus(status), 0u);
    EXPECT_EQ(status & 0x02, 0) << "the write enable latch was not set";
    EXPECT_EQ(programmer->link().flash().writeEnable(), 0u);
}

TEST_F(FlashTest, BusyPollsYieldOncePerPoll) {
    openFirstModule();
    programmer->link().flash().writeEnable();
    programmer->link().flash().sendSectorErase(0);
    mark();
    EXPECT_EQ(programmer->link().flash().waitWhileBusy(), 0u);
    std::vector<std::string> answers;
    for (const TraceLine& line : traceSinceMark()) {
        if (line.function == "FT_Read") answers.push_back(line.data);
    }
    ASSERT_GT(answers.size(), 100u) << "a 64 KiB erase keeps the flash busy for many polls";
    EXPECT_EQ(programmer.yields, static_cast<int>(answers.size()));
    for (std::size_t i = 0; i + 1 < answers.size(); ++i) {
        EXPECT_EQ(std::stoi(answers[i], nullptr, 16) & 1, 1) << "poll " << i;
    }
    EXPECT_EQ(std::stoi(answers.back(), nullptr, 16) & 1, 0);
}

TEST_F(FlashTest, ChipEraseWaitsWithoutYielding) {
    openFirstModule();
    const std::uint8_t zero = 0;
    programmer->link().flash().pageProgram(&zero, 0x00FFFFFF, 1);
    programmer.forget();
    EXPECT_EQ(programmer->link().flash().chipErase(), 0u);
    EXPECT_EQ(programmer.yields, 0);
    EXPECT_EQ(readBack(0x00FFFFFF, 1), std::vector<std::uint8_t>{0xFF});
}

struct ReadCase {
    std::uint32_t count;
    Strings commands;  // the MPSSE read commands sent
    std::vector<std::int32_t> progress;
};

void PrintTo(const ReadCase& c, std::ostream* out) {
    *out << c.count << " bytes";
}

class ReadChunkTest : public FlashTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadChunkTest, ReadsInChunksWithProgress) {
    openFirstModule();
    programmer.forget();
    std::vector<std::uint8_t> bytes(GetParam().count);
    std::vector<std::int32_t> progress;
    const auto recordProgress = [&progress](std::uint32_t done) {
        progress.push_back(static_cast<std::int32_t>(done));
        return true;
    };
    EXPECT_EQ(programmer->link().flash().read(bytes.data(), 0, GetParam().count, recordProgress), 0u);
    Strings reads;
    for (const std::string& w : writes()) {
        if (w.rfind("20", 0) == 0) reads.push_back(w);
    }
    EXPECT_EQ(reads, GetParam().commands);
    EXPECT_EQ(progress, GetParam().progress);
    EXPECT_EQ(framedCommands(writes()).back().front(), "03");
    EXPECT_EQ(writes().back(), kCsHigh);
}

INSTANTIATE_TEST_SUITE_P(Flash, ReadChunkTest,
                         ::testing::Values(ReadCase{65536, {"20ff7f87", "20ff7f87"}, {32768, 65536}},
                                           ReadCase{40000, {"20ff7f87", "203f1c87"}, {32768, 40000}},
                                           ReadCase{0, {}, {}}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             return "bytes_" + std::to_string(info.param.count);
                         });

}  // namespace

namespace {

struct FailedRead {
    const char* fault;
    std::uint32_t status;  // what the command returns
    const char* operation;
    std::function<std::uint32_t(Recorder&)> run;
};

void PrintTo(const FailedRead& c, std::ostream* out) { *out << c.operation << " under " << c.fault; }

class FailedReadTest : public FlashTest, public ::testing::WithParamInterface<FailedRead> {};

// A read that fails, comes back short, or whose queue cannot be asked is the
// command's failure: no caller may take a made-up answer for the flash's.
TEST_P(FailedReadTest, FailsTheCommandAndTheNextOneWorks) {
    openFirstModule(GetParam().fault);
    EXPECT_EQ(GetParam().run(programmer), GetParam().status);
    std::uint8_t status = 0xEE;
    EXPECT_EQ(programmer->link().flash().readStatus(status), 0u) << "the stream is back in step";
    EXPECT_EQ(status, 0x00);
}

std::vector<FailedRead> failedReads() {
    const std::vector<std::pair<const char*, std::function<std::uint32_t(Recorder&)>>> operations = {
        {"readStatus",
         [](Recorder& p) {
             std::uint8_t status = 0xEE;
             const std::uint32_t result = p->link().flash().readStatus(status);
             EXPECT_EQ(status, 0xEE) << "the caller's byte keeps its value";
             return result;
         }},
        {"readIdentification",
         [](Recorder& p) {
             std::uint8_t id[4] = {};
             return p->link().flash().readIdentification(id, 4);
         }},
        {"waitWhileBusy", [](Recorder& p) { return p->link().flash().waitWhileBusy(); }},
        {"read",
         [](Recorder& p) {
             std::uint8_t data[4] = {};
             return p->link().flash().read(data, 0, 4);
         }},
    };
    // After the open, FT_GetQueueStatus #1 was the set-up's; #2 waits for the first answer.
    std::vector<FailedRead> cases;
    const std::pair<const char*, std::uint32_t> faults[] = {
        {"FT_Read#1=4", FT_IO_ERROR}, {"FT_Read#1=short", FT_OTHER_ERROR}, {"FT_GetQueueStatus#2=4", FT_IO_ERROR}};
    for (const auto& [fault, status] : faults) {
        for (const auto& [name, run] : operations) cases.push_back({fault, status, name, run});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Flash, FailedReadTest, ::testing::ValuesIn(failedReads()),
                         [](const ::testing::TestParamInfo<FailedRead>& info) {
                             std::string name = std::string(info.param.operation) + "_" + info.param.fault;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST_F(FlashTest, ALateAnswerIsNeverTakenForTheNextOne) {
    // The identification's answer is held back past the read's 5 s time-out.
    constexpr auto kStall = std::chrono::milliseconds(6000);
    openFirstModule("FT_GetQueueStatus#2=stall:6000");
    const auto started = std::chrono::steady_clock::now();
    std::uint8_t id[3] = {};
    EXPECT_EQ(programmer->link().flash().readIdentification(id, 3), kStatusTimedOut);
    std::this_thread::sleep_until(started + kStall);
    std::uint8_t status = 0xEE;
    EXPECT_EQ(programmer->link().flash().readStatus(status), 0u);
    EXPECT_EQ(status, 0x00) << "0x20 is the identification's first byte, arriving late";
}

TEST_F(FlashTest, AFlashThatNeverAnswersIsGivenUpAfterAFewPolls) {
    openFirstModule("flash:absent");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(programmer->link().flash().waitWhileBusy(), kStatusNoAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "not the 10 s busy limit";
    EXPECT_EQ(programmer.log, Strings{"The flash does not answer (its status reads 0xff), giving up..."});
}

}  // namespace
