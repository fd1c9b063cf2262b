/*
 * Turns flash operations into D2XX calls on the emulated module and gives each test its own
 * environment and files. A flash command becomes one MPSSE byte string framed by chip select, sent
 * with a single FT_Write and, when an answer is due, followed by one FT_Read. Programming and
 * erasing send write enable first and then poll the status until the busy bit clears. Set the
 * environment before opening a channel, because doing so resets the emulator. Failures are
 * reported through gtest, so the helpers belong inside a running test.
 */
#include "sim_client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace simtest {
namespace {

constexpr std::uint8_t kSetLowPins = 0x80;
constexpr std::uint8_t kSetDivisor = 0x86;
constexpr std::uint8_t kSendImmediate = 0x87;
constexpr std::uint8_t kBytesOutFalling = 0x11;
constexpr std::uint8_t kBytesInRising = 0x20;
constexpr std::uint8_t kModeMpsse = 0x02;
constexpr std::uint8_t kModeReset = 0x00;
constexpr std::uint8_t kAllOutputs = 0xFF;
constexpr const char* kPrefix = "VORNA_SIM_";
constexpr std::uint32_t kAddressMaskByte = 0xFF;

// MPSSE lengths are sent as the count minus one, low byte first: 1 gives 00 00, 256 gives FF 00,
// 65536 gives FF FF. The count must be 1 to 65536; 0 would wrap round to FF FF.
Bytes lengthBytes(std::size_t n) {
    return {static_cast<std::uint8_t>((n - 1) & 0xFF), static_cast<std::uint8_t>((n - 1) >> 8)};
}

}  // namespace

void useEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> ours;
    // The names are collected first and removed afterwards, since unsetenv changes the very array
    // this loop walks.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind(kPrefix, 0) == 0) ours.push_back(text.substr(0, text.find('=')));
    }
    for (const auto& name : ours) unsetenv(name.c_str());
    for (const auto& [name, value] : variables) setenv(name.c_str(), value.c_str(), 1);
    // Comes last, so that the fresh emulator starts with the new variables in place.
    vornaSimReset();
}

std::string freshPath(const std::string& name) {
    const char* folder = std::getenv("TMPDIR");
    // This is null outside a running test, so the function must not be called from static
    // initialisers.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string unique = std::string(info->test_suite_name()) + "_" + info->name() + "_" + name;
    for (char& c : unique) {
        if (c == '/') c = '_';  // parameterised names carry slashes
    }
    const std::string path = std::string(folder ? folder : "/tmp") + "/vornasim_" + unique;
    std::remove(path.c_str());
    return path;
}

FlashFolder::FlashFolder() : path(freshPath("flash")) {
    // freshPath uses std::remove, which cannot delete a folder that still has files in it, as an
    // aborted run may leave behind.
    std::filesystem::remove_all(path);
    std::filesystem::create_directory(path);
}

FlashFolder::~FlashFolder() { std::filesystem::remove_all(path); }

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// Three bytes, highest first: 0x1234 becomes 00 12 34. Bits above the lowest 24 are dropped.
Bytes addressBytes(std::uint32_t address) {
    return {static_cast<std::uint8_t>((address >> 16) & kAddressMaskByte),
            static_cast<std::uint8_t>((address >> 8) & kAddressMaskByte),
            static_cast<std::uint8_t>(address & kAddressMaskByte)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Channel::Channel(int index) {
    EXPECT_EQ(FT_Open(index, &handle_), FT_OK);
    EXPECT_EQ(FT_SetBitMode(handle_, kModeReset, kModeReset), FT_OK);
    EXPECT_EQ(FT_SetBitMode(handle_, kAllOutputs, kModeMpsse), FT_OK);
    // Divisor 0 gives 12 MHz / ((1 + 0) * 2) = 6 MHz. These six bytes are counted by the
    // statistics test, which must change along with them.
    write({kSetDivisor, 0x00, 0x00, kSetLowPins, kPinsDeselected, kPinDirections});
}

Channel::~Channel() { close(); }

void Channel::close() {
    // Clearing the handle makes a second call do nothing, so a test can close early and still let
    // the destructor run.
    if (handle_ != nullptr) FT_Close(handle_);
    handle_ = nullptr;
}

void Channel::write(const Bytes& bytes) {
    std::uint32_t written = 0;
    // A failed ASSERT returns from this function only; the caller carries on with its next step.
    ASSERT_EQ(FT_Write(handle_, const_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                       &written),
              FT_OK);
    ASSERT_EQ(written, bytes.size());
}

Bytes Channel::read(std::size_t n) {
    Bytes bytes(n);
    std::uint32_t received = 0;
    EXPECT_EQ(FT_Read(handle_, bytes.data(), static_cast<std::uint32_t>(n), &received), FT_OK);
    // Cut to what arrived, so a short answer shows in the size instead of as trailing zeros.
    bytes.resize(received);
    return bytes;
}

// A status poll comes to 14 bytes: 4 to select and start the output, 2 of length, 1 opcode, 4 to
// request the answer, 3 to deselect. `out` must not be empty, as its length could not be encoded.
Bytes Channel::commandBytes(const Bytes& out, std::size_t inCount) {
    Bytes bytes = {kSetLowPins, kPinsSelected, kPinDirections, kBytesOutFalling};
    const Bytes length = lengthBytes(out.size());
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.insert(bytes.end(), out.begin(), out.end());
    if (inCount > 0) {
        const Bytes inLength = lengthBytes(inCount);
        bytes.push_back(kBytesInRising);
        bytes.insert(bytes.end(), inLength.begin(), inLength.end());
        // Makes the chip send the answer at once instead of holding a part-filled packet until its
        // latency timer runs out.
        bytes.push_back(kSendImmediate);
    }
    bytes.insert(bytes.end(), {kSetLowPins, kPinsDeselected, kPinDirections});
    return bytes;
}

Bytes Channel::command(const Bytes& out, std::size_t inCount) {
    write(commandBytes(out, inCount));
    return inCount > 0 ? read(inCount) : Bytes{};
}

std::uint8_t Channel::status() {
    const Bytes answer = command({kReadStatus}, 1);
    // A missing answer counts as 0, which reads as not busy, so waitReady ends instead of polling
    // a silent device for ever.
    return answer.empty() ? 0 : answer[0];
}

void Channel::writeEnable() { command({kWriteEnable}); }

// The final poll that finds the flash ready is not counted, so the number of status commands sent
// is the result plus one.
int Channel::waitReady() {
    int busyPolls = 0;
    while (status() & kBusy) ++busyPolls;
    return busyPolls;
}

void Channel::program(std::uint32_t address, const Bytes& data) {
    // The flash ignores a program or erase unless the write enable latch is set, and clears the
    // latch when one completes, so each operation needs its own.
    writeEnable();
    command(concat({{kPageProgram}, addressBytes(address), data}));
    waitReady();
}

void Channel::erase(std::uint8_t opcode, std::uint32_t address) {
    writeEnable();
    command(concat({{opcode}, addressBytes(address)}));
    waitReady();
}

Bytes Channel::readFlash(std::uint32_t address, std::size_t n) {
    return command(concat({{kRead}, addressBytes(address)}), n);
}

}  // namespace simtest
