// A Program-run world: flash 0 filled with old content, an image file, Out.bin in
// the test's folder, and the commands read back off the wire.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <map>

#include "tests/engine/sim_world.h"


using Bytes = std::vector<std::uint8_t>;
using Strings = std::vector<std::string>;

constexpr std::uint8_t kOldContent = 0x5A;

inline Bytes varied(std::size_t size, unsigned seed = 1) {
    Bytes bytes(size);
    std::uint32_t x = seed * 2654435761u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

class ProgramRun : public SimWorld {
protected:
    // Starts the world with flash 0 holding old content everywhere, and works in the
    // test's folder so Out.bin lands there.
    void begin(const std::string& faults = "", const std::string& devices = "") {
        if (!previous.empty()) std::filesystem::current_path(previous);
        start(faults, devices);
        writeBytes(dir / "flash" / "flash0.bin", Bytes(kFlashSize, kOldContent));
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        ASSERT_EQ(programmer->scanDevices(), 0u);
    }

    void TearDown() override {
        if (!previous.empty()) std::filesystem::current_path(previous);
        SimWorld::TearDown();
    }

    std::uint32_t load(const Bytes& image, const std::string& name = "image.bin") {
        writeBytes(dir / name, image);
        return programmer->loadImageFile((dir / name).wstring().c_str());
    }

    std::uint32_t run(int position = 0, bool fast = false) {
        mark();
        return fast ? programmer->programModuleFast(position) : programmer->programModule(position);
    }

    bool logHas(const std::string& line) const {
        return std::find(programmer.log.begin(), programmer.log.end(), line) !=
               programmer.log.end();
    }

    // Addresses of the 0xD8 erases and sizes of the page programs on the wire.
    void commandsOnWire(std::vector<std::uint32_t>& erased, std::vector<std::size_t>& pages) const {
        const Strings sent = writes();
        // A command starts right after chip select goes low: the code, then three
        // one-byte address transfers.
        for (std::size_t i = 1; i + 9 < sent.size(); ++i) {
            if (sent[i - 1] != "80f28b" || sent[i] != "110000") continue;
            const std::string code = sent[i + 1];
            if (code != "d8" && code != "02") continue;
            const std::uint32_t address =
                std::stoul(sent[i + 3] + sent[i + 5] + sent[i + 7], nullptr, 16);
            if (code == "d8") erased.push_back(address);
            if (code == "02") pages.push_back(sent[i + 9].size() / 2);
        }
    }

    std::filesystem::path previous;
};
