// Every D2XX call of a Program run failing in turn, moving half its bytes, or the
// module unplugged at that call: the run must end, say what failed, never claim
// success falsely, close the channel and leave every byte outside the image's
// sectors as it was.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "tests/engine/sim_world.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kOldContent = 0x5A;
constexpr std::size_t kImageSize = 600;  // three pages in the first sector
constexpr std::size_t kEveryCallUpTo = 300;
constexpr std::size_t kSamplesBeyond = 60;

const std::vector<std::string> kNormalLines = {"Erasing flash sectors...", "Programming flash...",
                                               "Verifying image...", "Programming completed..."};

// Separate test processes, so CTest can run them side by side.
constexpr int kPlainShards = 4;
constexpr int kFastShards = 2;
// Once more with busy times drawn as real parts spread them.
constexpr const char* kSpreadTiming = "spread:7";
// One point in this many is faulted (the sanitizers' build takes fewer), each shard
// its own share.
#ifndef VORNA_FAULT_SAMPLE
#define VORNA_FAULT_SAMPLE 1
#endif
constexpr int kFaultSample = VORNA_FAULT_SAMPLE;

struct Part {
    bool fast;
    int shard;
    int shards;
    const char* timing;
};

class FaultMatrix : public SimWorld, public ::testing::WithParamInterface<Part> {
protected:
    // One Program run under the given faults; returns what went wrong, empty if nothing.
    std::string runWith(const std::string& faults, const Bytes& image) {
        setenv("VORNA_SIM_TIMING", GetParam().timing, 1);
        start(faults);
        // The emulator replaces the file when it writes back, so a link to one
        // prepared flash gives every case the same starting content for free.
        std::filesystem::create_hard_link(oldFlash(), dir / "flash" / "flash0.bin");
        std::filesystem::current_path(dir);
        {
            std::ofstream(dir / "image.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        }
        Recorder run;
        run.loadD2xxLibrary();
        run->scanDevices();
        run->loadImageFile((dir / "image.bin").wstring().c_str());
        const std::uint32_t status = GetParam().fast ? run->programModuleFast(0) : run->programModule(0);
        std::filesystem::current_path(home);
        if (run.channelOpen()) return "the channel was left open";
        return judge(status, run.log, image);
    }

    std::string judge(std::uint32_t status, const std::vector<std::string>& log, const Bytes& image) {
        const bool completed =
            std::find(log.begin(), log.end(), "Programming completed...") != log.end();
        const Bytes content = flash();
        if (content.size() != kFlashSize) return "flash file missing";
        if (completed && !std::equal(image.begin(), image.end(), content.begin())) {
            return "claimed success but the flash does not hold the image";
        }
        if (completed != (status == 0)) return "status and verdict disagree";
        static const Bytes old(kFlashSize, kOldContent);
        if (std::memcmp(content.data() + kSectorSize, old.data() + kSectorSize,
                        kFlashSize - kSectorSize) != 0) {
            return "bytes outside the image's sector changed";
        }
        const bool saidSomething = std::any_of(log.begin(), log.end(), [](const std::string& line) {
            return std::find(kNormalLines.begin(), kNormalLines.end(), line) == kNormalLines.end();
        });
        if (!completed && !saidSomething) return "failed without saying what failed";
        return "";
    }

    static std::filesystem::path oldFlash() {
        static const std::filesystem::path path = [] {
            const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                               ("vorna-old-flash-" + std::to_string(::getpid()) + ".bin");
            const Bytes old(kFlashSize, kOldContent);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));
            return file;
        }();
        return path;
    }

    void TearDown() override {
        SimWorld::TearDown();
        std::filesystem::remove(oldFlash());
    }

    std::filesystem::path home = std::filesystem::current_path();
};

TEST_P(FaultMatrix, EveryCallOfARunFailing) {
    Bytes image(kImageSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 5 + 1);
    ASSERT_EQ(runWith("", image), "");
    tracing = false;  // the cases need no trace, and it would cost most of their time
    std::vector<std::string> calls;
    for (const TraceLine& line : trace()) calls.push_back(line.function);
    ASSERT_GT(calls.size(), kEveryCallUpTo);

    // Call k (from 1) as "FUNCTION#n": the n-th call of its function.
    std::vector<std::string> numbered;
    std::map<std::string, int> seen;
    for (const std::string& f : calls) numbered.push_back(f + "#" + std::to_string(++seen[f]));

    std::vector<std::size_t> points;
    for (std::size_t k = 1; k <= kEveryCallUpTo; ++k) points.push_back(k);
    const std::size_t step = std::max<std::size_t>(1, (calls.size() - kEveryCallUpTo) / kSamplesBeyond);
    for (std::size_t k = kEveryCallUpTo + step; k <= calls.size(); k += step) points.push_back(k);

    std::vector<std::string> cases;
    const std::size_t stride = static_cast<std::size_t>(GetParam().shards) * kFaultSample;
    for (std::size_t i = static_cast<std::size_t>(GetParam().shard) * kFaultSample; i < points.size(); i += stride) {
        const std::size_t k = points[i];
        const std::string& call = numbered[k - 1];
        cases.push_back(call + "=4");
        if (call.rfind("FT_Write#", 0) == 0 || call.rfind("FT_Read#", 0) == 0) cases.push_back(call + "=short");
        cases.push_back("unplug#" + std::to_string(k));
    }

    const auto started = std::chrono::steady_clock::now();
    int failures = 0;
    std::vector<std::pair<double, std::string>> durations;
    for (const std::string& faults : cases) {
        const auto caseStarted = std::chrono::steady_clock::now();
        const std::string problem = runWith(faults, image);
        durations.emplace_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - caseStarted).count(), faults);
        if (!problem.empty()) {
            ADD_FAILURE() << faults << ": " << problem;
            if (++failures == 20) break;
        }
    }
    std::printf("fault matrix, %s run, %s timing, part %d of %d: %zu cases over %zu calls (1 in %d), %.1f s\n",
                GetParam().fast ? "fast" : "plain", GetParam().timing, GetParam().shard + 1, GetParam().shards,
                cases.size(), calls.size(), kFaultSample,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // Cases that end in a time-out (a flash that never answers) dominate the time.
    std::sort(durations.rbegin(), durations.rend());
    for (std::size_t i = 0; i < durations.size() && durations[i].first > 1.0; ++i) {
        std::printf("  slow case: %s %.1f s\n", durations[i].second.c_str(), durations[i].first);
    }
}

std::vector<Part> parts() {
    std::vector<Part> all;
    for (const char* timing : {"typical", kSpreadTiming}) {
        for (int i = 0; i < kPlainShards; ++i) all.push_back({false, i, kPlainShards, timing});
        for (int i = 0; i < kFastShards; ++i) all.push_back({true, i, kFastShards, timing});
    }
    return all;
}

void PrintTo(const Part& part, std::ostream* out) {
    *out << (part.fast ? "fast " : "plain ") << part.timing << " " << part.shard + 1 << "/" << part.shards;
}

INSTANTIATE_TEST_SUITE_P(Run, FaultMatrix, ::testing::ValuesIn(parts()),
                         [](const ::testing::TestParamInfo<Part>& info) {
                             const bool spread = std::string(info.param.timing) != "typical";
                             return std::string(info.param.fast ? "fast_" : "plain_") + (spread ? "spread_" : "") +
                                    "part_" + std::to_string(info.param.shard + 1);
                         });

}  // namespace
