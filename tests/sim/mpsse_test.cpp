// The MPSSE engine as a client sees it through FT_Write, FT_Read and FT_GetQueueStatus.
#include <gtest/gtest.h>

#include "sim_client.h"

using simtest::Bytes;
using simtest::Channel;
using simtest::concat;
using simtest::useEnvironment;

namespace {

constexpr std::uint8_t kBad = 0xFA;
constexpr std::uint8_t kReadLowPins = 0x81;
constexpr std::uint8_t kSendImmediate = 0x87;
// Pins after the channel's set-up: outputs 0x8A as driven, inputs (data in among them) high.
constexpr std::uint8_t kIdlePins = 0xFE;
const Bytes kIdAnswer = {0x20, 0xBA, 0x18};

// Asks how many answer bytes can be read right now, without taking them. It does not wait for
// bytes that are produced but not yet sent.
std::uint32_t queued(const Channel& channel) {
    std::uint32_t n = 0;
    EXPECT_EQ(FT_GetQueueStatus(channel.handle(), &n), FT_OK);
    return n;
}

TEST(simMpsse, BytesBeforeMpsseModeGoNowhere) {
    useEnvironment();
    FT_HANDLE handle = nullptr;
    ASSERT_EQ(FT_Open(0, &handle), FT_OK);
    std::uint8_t probe[] = {0xAA, kSendImmediate};
    std::uint8_t answer[2] = {};
    std::uint32_t moved = 0;
    ASSERT_EQ(FT_Write(handle, probe, 2, &moved), FT_OK);
    ASSERT_EQ(FT_Read(handle, answer, 2, &moved), FT_OK);
    // The read must come back at once with nothing, since no answer is on its way.
    EXPECT_EQ(moved, 0u);
    // Mode 2 is MPSSE. The same probe is answered from now on, so the earlier silence came from
    // the mode and not from the bytes.
    ASSERT_EQ(FT_SetBitMode(handle, 0, 2), FT_OK);
    ASSERT_EQ(FT_Write(handle, probe, 2, &moved), FT_OK);
    ASSERT_EQ(FT_Read(handle, answer, 2, &moved), FT_OK);
    EXPECT_EQ(Bytes(answer, answer + moved), (Bytes{kBad, 0xAA}));
    FT_Close(handle);
}

TEST(simMpsse, BadCommandIsAnsweredAndTakesNoParameters) {
    for (std::uint8_t opcode : {0x00, 0x0F, 0x40, 0x4E, 0x90, 0x9E, 0xAA, 0xAB, 0xFF}) {
        SCOPED_TRACE(opcode);
        useEnvironment();
        Channel channel;
        // The pin read directly after the bad opcode shows where parsing resumes. If the opcode
        // swallowed a parameter, the pin read would vanish and the third answer byte with it.
        channel.write({opcode, kReadLowPins, kSendImmediate});
        EXPECT_EQ(channel.read(3), (Bytes{kBad, opcode, kIdlePins}));
    }
}

TEST(simMpsse, CommandsMayBeSplitAnywhere) {
    useEnvironment();
    Channel channel;
    // Mixes a bad command, a framed flash read and a pin read, so the splits fall inside pin
    // settings, length fields and shift data as well as between commands.
    const Bytes stream = concat({{0xAA}, Channel::commandBytes({0x9F}, 3), {kReadLowPins, kSendImmediate}});
    const Bytes expected = concat({{kBad, 0xAA}, kIdAnswer, {kIdlePins}});
    // The channel is kept across all splits, so a byte left over from one round would shift the
    // answers of the next.
    for (std::size_t split = 1; split < stream.size(); ++split) {
        channel.write(Bytes(stream.begin(), stream.begin() + split));
        channel.write(Bytes(stream.begin() + split, stream.end()));
        EXPECT_EQ(channel.read(expected.size()), expected) << "split at " << split;
    }
    for (std::uint8_t byte : stream) channel.write({byte});
    EXPECT_EQ(channel.read(expected.size()), expected) << "one byte per write";
}

TEST(simMpsse, GpioOutputsReadAsDrivenInputsHigh) {
    struct Case {
        std::uint8_t set;
        std::uint8_t value;
        std::uint8_t direction;
        std::uint8_t expected;
    };
    // The expected value is (value & direction) | ~direction. For 0xF2 with direction 0x8B that is
    // 0x82 | 0x74 = 0xF6.
    const Case cases[] = {{0x80, 0x00, 0x00, 0xFF}, {0x80, 0x00, 0xFF, 0x00}, {0x80, 0x5A, 0xFF, 0x5A},
                          {0x80, 0xF2, 0x8B, 0xF6}, {0x80, 0x00, 0xFB, 0x04}, {0x82, 0x05, 0x0F, 0xF5}};
    for (const Case& pins : cases) {
        SCOPED_TRACE(testing::Message() << "set " << int{pins.set} << " value " << int{pins.value} << " direction "
                                        << int{pins.direction});
        useEnvironment();
        Channel channel;
        // The matching read command is one above the set command: 0x81 for the low pins, 0x83 for
        // the high ones.
        channel.write({pins.set, pins.value, pins.direction, static_cast<std::uint8_t>(pins.set + 1), kSendImmediate});
        EXPECT_EQ(channel.read(1), Bytes{pins.expected});
    }
}

TEST(simMpsse, LoopbackReturnsWhatIsShiftedAndLeavesTheFlashAlone) {
    useEnvironment();
    Channel channel;
    channel.write({0x84});
    const Bytes data = {0x06, 0x5A, 0x00, 0xFF};
    // 0x31 shifts bytes out and in at once, and length 3 means four bytes. The flash is selected
    // here, so loopback alone has to keep the data from it.
    channel.write(concat({{0x80, simtest::kPinsSelected, simtest::kPinDirections, 0x31, 0x03, 0x00}, data,
                          {kSendImmediate, 0x80, simtest::kPinsDeselected, simtest::kPinDirections}}));
    EXPECT_EQ(channel.read(data.size()), data);
    // Loopback must be off again before the status is read, or the status command would get its
    // own bytes back.
    channel.write({0x85});
    EXPECT_EQ(channel.status() & simtest::kWel, 0);
}

TEST(simMpsse, EachByteTakesEightClockPeriodsOfVirtualTime) {
    struct Case {
        const char* name;
        Bytes setup;
        double hertz;
    };
    // The rate is the base clock / (2 * (divisor + 1)), with a base of 12 MHz while divide-by-5 is
    // on and 60 MHz when 0x8A turns it off. Divisor 2 gives 12 / 6 = 2 MHz, and 0x05DB = 1499
    // gives 60 MHz / 3000 = 20 kHz.
    const Case cases[] = {{"power-on 6 MHz", {}, 6e6},
                          {"divisor 2", {0x86, 0x02, 0x00}, 2e6},
                          {"no divide-by-5", {0x8A}, 30e6},
                          {"slow divisor", {0x8A, 0x86, 0xDB, 0x05}, 20e3},
                          {"divide-by-5 back on", {0x8A, 0x8B}, 6e6}};
    constexpr std::size_t kBytes = 1000;
    // The length field holds 999, low byte first: 0xE7, 0x03.
    const Bytes shift = concat({{0x11, (kBytes - 1) & 0xFF, (kBytes - 1) >> 8}, Bytes(kBytes, 0x55)});
    for (const Case& clock : cases) {
        SCOPED_TRACE(clock.name);
        useEnvironment();
        Channel channel;
        channel.write(clock.setup);
        const double before = vornaSimVirtualSeconds();
        channel.write(shift);
        // Each write costs a fixed 125 microseconds besides its shifting, which is taken off here.
        // At 6 MHz the remaining 8000 clock periods last about 1.33 ms.
        const double spent = vornaSimVirtualSeconds() - before - 125e-6;
        EXPECT_NEAR(spent, kBytes * 8 / clock.hertz, 1e-9);
    }
}

TEST(simMpsse, AnswersBecomeReadableAfterSendImmediateOrLatency) {
    struct Case {
        const char* name;
        bool sendImmediate;
        std::uint8_t latencyMs;
        double delay;
    };
    // Without send-immediate the answer waits for the latency timer, so its delay follows the
    // value set.
    const Case cases[] = {{"send immediate", true, 16, 125e-6},
                          {"default latency", false, 16, 16e-3},
                          {"short latency", false, 2, 2e-3}};
    for (const Case& ready : cases) {
        SCOPED_TRACE(ready.name);
        useEnvironment();
        Channel channel;
        ASSERT_EQ(FT_SetLatencyTimer(channel.handle(), ready.latencyMs), FT_OK);
        channel.write(ready.sendImmediate ? Bytes{kReadLowPins, kSendImmediate} : Bytes{kReadLowPins});
        const double produced = vornaSimVirtualSeconds();
        // Each poll has to advance the virtual clock a little, or this loop would not end. The
        // bound of 10 microseconds below leaves room for the poll that finds the byte.
        while (queued(channel) == 0) {
        }
        const double waited = vornaSimVirtualSeconds() - produced;
        EXPECT_GE(waited, ready.delay - 1e-9);
        EXPECT_LE(waited, ready.delay + 10e-6);
    }
}

TEST(simMpsse, ReadWaitsVirtuallyForProducedBytes) {
    useEnvironment();
    Channel channel;
    channel.write({kReadLowPins});
    const double produced = vornaSimVirtualSeconds();
    // The read itself moves the virtual clock to the moment the latency timer expires, so it lasts
    // exactly 16 ms without polling.
    EXPECT_EQ(channel.read(1), Bytes{kIdlePins});
    EXPECT_NEAR(vornaSimVirtualSeconds() - produced, 16e-3, 1e-9);
}

TEST(simMpsse, ReadReturnsWhatThereIsWhenNothingMoreWillCome) {
    useEnvironment();
    Channel channel;
    EXPECT_TRUE(channel.read(4).empty());
    channel.write({kReadLowPins, kSendImmediate});
    // Three of the four bytes can never arrive, and the read returns the one there is instead of
    // blocking.
    EXPECT_EQ(channel.read(4), Bytes{kIdlePins});
}

TEST(simMpsse, PurgeDropsAnswersAndHalfCommands) {
    useEnvironment();
    Channel channel;
    channel.write({kReadLowPins, kSendImmediate});
    // Mask 1 drops answers waiting to be read and mask 2 drops bytes waiting for the engine.
    ASSERT_EQ(FT_Purge(channel.handle(), 1), FT_OK);
    EXPECT_EQ(queued(channel), 0u);
    // A pin setting that still lacks its direction byte. If it survived the purge, it would take
    // the following 0xAA as its direction and the bad-command answer would not appear.
    channel.write({0x80, 0x00});
    ASSERT_EQ(FT_Purge(channel.handle(), 2), FT_OK);
    channel.write({0xAA, kSendImmediate});
    EXPECT_EQ(channel.read(3), (Bytes{kBad, 0xAA}));
}

TEST(simMpsse, ClockOnlyCommandsClockTheFlash) {
    useEnvironment();
    Channel channel;
    // All three variants give eight clocks: one byte's worth, eight bits, and twice four bits.
    // They skip the first identification byte, 0x20, so the read that follows starts at 0xBA.
    for (const Bytes& clocks : {Bytes{0x8F, 0x00, 0x00}, Bytes{0x8E, 0x07}, Bytes{0x8E, 0x03, 0x8E, 0x03}}) {
        channel.write({0x80, simtest::kPinsSelected, simtest::kPinDirections, 0x11, 0x00, 0x00, 0x9F});
        channel.write(clocks);
        channel.write({0x20, 0x01, 0x00, kSendImmediate, 0x80, simtest::kPinsDeselected, simtest::kPinDirections});
        EXPECT_EQ(channel.read(2), (Bytes{0xBA, 0x18}));
    }
}

TEST(simMpsse, WaitOnAnUnconnectedGpiol1) {
    useEnvironment();
    Channel channel;
    channel.write({0x88, 0xAA, kSendImmediate});  // GPIOL1 floats high: no wait
    EXPECT_EQ(channel.read(2), (Bytes{kBad, 0xAA}));
    channel.write({0x89, 0xAA, kSendImmediate});  // waits for a low that never comes
    EXPECT_TRUE(channel.read(2).empty());
    // The engine is stuck in its wait with 0xAA still behind it. Dropping its pending input ends
    // the wait, and the next probe is answered normally.
    ASSERT_EQ(FT_Purge(channel.handle(), 2), FT_OK);
    channel.write({0xAA, kSendImmediate});
    EXPECT_EQ(channel.read(2), (Bytes{kBad, 0xAA}));
}

}  // namespace
