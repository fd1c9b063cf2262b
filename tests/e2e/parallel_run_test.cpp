// Two modules programmed at once, from two threads, each by a programmer of its own
// with its own read-back file. With the emulator paced as slow as the hardware, the
// two take about the real time of one: nothing between the engine and the chip
// serializes two modules' work. Built against each door.
#include <functional>
#include <thread>

#include "tests/e2e/program_run.h"

namespace {

constexpr const char* kTwoModules =
    "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B;"
    "Vorna Kintex 7 FPGA Module A;Vorna Kintex 7 FPGA Module B";
constexpr std::size_t kImageSize = 64 * 1024;
constexpr int kSecondModuleFlash = 2;  // channel A of the second module
// Two runs one after the other take twice the time of one; at once, a little more than one.
constexpr double kMostForTwo = 1.5;

class ParallelRun : public ProgramRun {
protected:
    void SetUp() override {
        test_platform::setVariable("VORNA_SIM_SPEED", "1");
        tracing = false;
        begin("", kTwoModules);
        image = varied(kImageSize);
        ASSERT_EQ(load(image), 0u);
        programmer->dump().choose((dir / "first.bin").string());
        ASSERT_EQ(second.loadD2xxLibrary(), 0u);
        ASSERT_EQ(second->scanDevices(), 0u);
        ASSERT_EQ(second->loadImageFile((dir / "image.bin").wstring().c_str()), 0u);
        second->dump().choose((dir / "second.bin").string());
    }

    void TearDown() override {
        test_platform::unsetVariable("VORNA_SIM_SPEED");
        second->link().close();
        ProgramRun::TearDown();
    }

    // Both flashes hold old content again, so a fast run has every sector to write.
    void refill() const {
        for (const int index : {0, kSecondModuleFlash}) {
            writeBytes(dir / "flash" / ("flash" + std::to_string(index) + ".bin"), Bytes(kFlashSize, kOldContent));
        }
    }

    static double secondsOf(const std::function<void()>& work) {
        const auto started = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }

    bool holdsImage(int flashIndex) const {
        const Bytes content = flash(flashIndex);
        return content.size() == kFlashSize && std::equal(image.begin(), image.end(), content.begin()) &&
               std::all_of(content.begin() + kSectorSize, content.end(), [](std::uint8_t b) { return b == kOldContent; });
    }

    Bytes image;
    Recorder second;
};

TEST_F(ParallelRun, TwoModulesTakeTheTimeOfOne) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast" : "plain");
        const auto programOn = [fast](Recorder& who, int position) {
            return fast ? who->programModuleFast(position) : who->programModule(position);
        };
        std::uint32_t first = 1;
        std::uint32_t other = 1;
        refill();
        const double alone = secondsOf([&] { first = programOn(programmer, 0); });
        ASSERT_EQ(first, 0u);
        refill();
        const double together = secondsOf([&] {
            std::thread worker([&] { other = programOn(second, 1); });
            first = programOn(programmer, 0);
            worker.join();
        });
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(other, 0u);
        EXPECT_TRUE(holdsImage(0));
        EXPECT_TRUE(holdsImage(kSecondModuleFlash));
        EXPECT_EQ(readBytes(dir / "first.bin"), image);
        EXPECT_EQ(readBytes(dir / "second.bin"), image);
        EXPECT_LT(together, kMostForTwo * alone) << "alone " << alone << " s, two at once " << together << " s";
    }
}

}  // namespace
