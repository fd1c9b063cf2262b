// The fast Program run: the same flash content as the plain run, with the work the
// flash does not need left out.
#include "tests/e2e/program_run.h"

namespace {

class FastRun : public ProgramRun {
protected:
    // What the plain run leaves: the image, 0xFF to the end of its last sector, and the
    // old content after that.
    static Bytes plainResult(const Bytes& before, const Bytes& image) {
        Bytes expected = before;
        const std::size_t sectorsEnd = (image.size() + kSectorSize - 1) / kSectorSize * kSectorSize;
        std::fill(expected.begin(), expected.begin() + sectorsEnd, 0xFF);
        std::copy(image.begin(), image.end(), expected.begin());
        return expected;
    }

    // Codes of the commands sent after chip select went low, counted.
    std::map<std::string, int> commandCounts() const {
        std::map<std::string, int> counts;
        const Strings sent = writes();
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // Gathered writes: look for "chip select low, one-byte transfer, code".
            for (std::size_t at = sent[i].find("80f28b110000"); at != std::string::npos;
                 at = sent[i].find("80f28b110000", at + 1)) {
                if (at % 2 == 0 && at + 14 <= sent[i].size()) ++counts[sent[i].substr(at + 12, 2)];
            }
        }
        return counts;
    }

    // How often each page address was sent in a page program.
    std::map<std::uint32_t, int> pageSends() const {
        std::map<std::uint32_t, int> sends;
        const std::string code = "80f28b11000002110000";
        for (const std::string& sent : writes()) {
            for (std::size_t at = sent.find(code); at != std::string::npos; at = sent.find(code, at + 1)) {
                const std::size_t a = at + code.size();  // then XX 110000 YY 110000 ZZ
                if (at % 2 != 0 || a + 22 > sent.size()) continue;
                ++sends[std::stoul(sent.substr(a, 2) + sent.substr(a + 8, 2) + sent.substr(a + 16, 2), nullptr, 16)];
            }
        }
        return sends;
    }
};

TEST_F(FastRun, OntoOtherDataGivesThePlainRunsContent) {
    begin();
    const Bytes image = varied(200000);
    ASSERT_EQ(load(image), 0u);
    EXPECT_EQ(run(0, true), 0u);
    EXPECT_EQ(programmer.log.back(), "Programming completed...");
    EXPECT_EQ(programmer.phases, (std::vector<RunPhase>{RunPhase::Write, RunPhase::Verify}));
    EXPECT_EQ(flash(), plainResult(Bytes(kFlashSize, kOldContent), image));
    EXPECT_EQ(readBytes(dir / "Out.bin"), image);
    EXPECT_EQ(commandCounts()["d8"], 4);
}

TEST_F(FastRun, SkipsWhatTheFlashDoesNotNeed) {
    begin();
    // Sector 0 holds the image already, sector 1 is erased, sector 2 holds other data;
    // one page of the image is all 0xFF.
    Bytes image = varied(3 * kSectorSize - 1000);
    std::fill(image.begin() + kSectorSize + 512, image.begin() + kSectorSize + 768, 0xFF);
    Bytes before(kFlashSize, kOldContent);
    std::copy(image.begin(), image.begin() + kSectorSize, before.begin());
    std::fill(before.begin() + kSectorSize, before.begin() + 2 * kSectorSize, 0xFF);
    writeBytes(dir / "flash" / "flash0.bin", before);
    ASSERT_EQ(load(image), 0u);

    EXPECT_EQ(run(0, true), 0u);
    EXPECT_EQ(flash(), plainResult(before, image));
    std::map<std::string, int> counts = commandCounts();
    EXPECT_EQ(counts["d8"], 1) << "only the sector with other data is erased";
    const int pagesWritten = 256 - 1 + (kSectorSize - 1000 + 255) / 256;
    const std::map<std::uint32_t, int> sends = pageSends();
    EXPECT_EQ(sends.size(), static_cast<std::size_t>(pagesWritten)) << "no page of sector 0, none of 0xFF";
    EXPECT_EQ(sends.begin()->first, kSectorSize);
    EXPECT_EQ(sends.count(kSectorSize + 512), 0u);
    for (const auto& [page, times] : sends) EXPECT_LE(times, 2) << "page " << page << " sent again and again";
    EXPECT_NE(std::find(programmer.log.begin(), programmer.log.end(),
                        "Sectors: 1 already held the image, 1 were programmed without an erase, 1 were erased and programmed..."),
              programmer.log.end());

    // The same image again: nothing to erase or program, and the comparing read,
    // a probe and the rest of each sector, is the read-back.
    std::filesystem::remove(dir / "Out.bin");
    EXPECT_EQ(run(0, true), 0u);
    counts = commandCounts();
    EXPECT_EQ(counts["d8"] + counts["02"] + counts["06"], 0);
    EXPECT_EQ(counts["03"], 3 * 2);
    const std::string readWhileComparing =
        "The whole image was read while comparing sectors, and nothing was written since...";
    EXPECT_TRUE(logHas(readWhileComparing));
    EXPECT_EQ(programmer.log.back(), "Programming completed...");
    EXPECT_EQ(readBytes(dir / "Out.bin"), image);

    // One sector written: the whole image is read back after it.
    Bytes changed = image;
    changed[5] ^= 1;
    ASSERT_EQ(load(changed), 0u);
    EXPECT_EQ(run(0, true), 0u);
    EXPECT_FALSE(logHas(readWhileComparing));
    EXPECT_GT(commandCounts()["03"], 1 + 2 * 2);
}

TEST_F(FastRun, TailOfTheLastSectorIsErasedLikeThePlainRun) {
    begin();
    const Bytes image = varied(1000);
    Bytes before(kFlashSize, kOldContent);
    std::copy(image.begin(), image.end(), before.begin());  // image there, old data behind it
    writeBytes(dir / "flash" / "flash0.bin", before);
    ASSERT_EQ(load(image), 0u);
    EXPECT_EQ(run(0, true), 0u);
    EXPECT_EQ(flash(), plainResult(before, image));
}

TEST_F(FastRun, GathersCommandsAndRunsTheClockAtThirtyMegahertz) {
    begin();
    ASSERT_EQ(load(varied(300)), 0u);
    EXPECT_EQ(run(0, true), 0u);
    const Strings sent = writes();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_NE(sent[2].find("8a860000"), std::string::npos) << "divide-by-5 off, divisor 0";
    // The two pages, each with its write enable and a status read, in one write.
    int pageWrites = 0;
    for (const std::string& w : sent) {
        if (w.find("80f28b11000006") != std::string::npos && w.find("80f28b11000002") != std::string::npos) {
            ++pageWrites;
            EXPECT_EQ(w.substr(w.size() - 2), "87") << "send immediate ends the batch";
        }
    }
    EXPECT_EQ(pageWrites, 1);
}

TEST_F(FastRun, ProtectedFlashFailsVerification) {
    begin("flash:protect");
    ASSERT_EQ(load(varied(5000)), 0u);
    EXPECT_EQ(run(0, true), kStatusVerifyMismatch);
    EXPECT_EQ(flash(), Bytes(kFlashSize, kOldContent));
}

}  // namespace
