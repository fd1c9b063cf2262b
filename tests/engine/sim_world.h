// The emulated module as a test world: environment, a programmer that records its
// hooks, and the wire as the emulator's trace shows it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "engine/vornaconfig.h"
#include "tests/test_files.h"
#include "tests/test_platform.h"

// The hooks of a test's programmer: they record what the engine reports.
struct RecordingHooks : ProgrammerHooks {
    void logMessage(const wxString& text) override {
        log.push_back(text.utf8_str().data());
        if (log.back() == stopOnLine) stopNow();
    }
    void clearLog() override { ++clears; }
    void addDevice(const wxString& text) override { devices.push_back(text.ToStdString()); }
    void setProgress(std::int32_t value) override {
        progress.push_back(value);
        if (stopAtProgress && !phases.empty() && phases.back() == stopAtProgress->first &&
            value == stopAtProgress->second) {
            stopNow();
        }
    }
    void setProgressRange(std::int32_t maximum) override { ranges.push_back(maximum); }
    void phaseBegins(RunPhase phase) override { phases.push_back(phase); }
    void yieldToUi() override { ++yields; }
    virtual void stopNow() = 0;

    void forget() {
        log.clear();
        devices.clear();
        progress.clear();
        ranges.clear();
        phases.clear();
        yields = 0;
    }

    std::vector<std::string> log;
    std::vector<std::string> devices;
    std::vector<std::int32_t> progress;
    std::vector<std::int32_t> ranges;
    std::vector<RunPhase> phases;
    int yields = 0;
    int clears = 0;
    std::string stopOnLine;  // asks the run to stop when it logs this line
    // Asks the run to stop once the phase's progress reaches the value.
    std::optional<std::pair<RunPhase, std::int32_t>> stopAtProgress;
};

// A programmer whose hooks record: `->` reaches the programmer, `.` what it reported.
class Recorder : public RecordingHooks {
public:
    void stopNow() override { programmer.requestStop(); }
    vornaConfig* operator->() { return &programmer; }
    operator vornaConfig&() { return programmer; }

    std::uint32_t loadD2xxLibrary() { return programmer.link().binding().loadD2xxLibrary(); }
    std::uint32_t loadD2xxLibraryFrom(const char* file) { return programmer.link().binding().loadD2xxLibraryFrom(file); }
    bool channelOpen() { return programmer.link().isOpen(); }

private:
    vornaConfig programmer{*this};
};

struct TraceLine {
    std::string function;
    std::uint32_t status = 0;
    std::string data;  // hex bytes of FT_Write / FT_Read, or the further fields
};

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

class SimWorld : public ::testing::Test {
public:
    static constexpr const char* kNoDevices = "<none>";

protected:
    // A folder of the test's own, and the emulator's settings for the module it finds
    // there. Devices: descriptions separated by ';'; empty: the default module;
    // kNoDevices: none.
    void prepare(const std::string& faults = "", const std::string& devices = "") {
        dir = std::filesystem::temp_directory_path() /
              ("vorna-" + std::to_string(test_platform::processId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "flash");
        if (tracing) {
            test_platform::setVariable("VORNA_SIM_TRACE", tracePath());
        } else {
            test_platform::unsetVariable("VORNA_SIM_TRACE");
        }
        test_platform::setVariable("VORNA_SIM_FLASH_DIR", (dir / "flash").string());
        test_platform::setVariable("VORNA_SIM_FAULTS", faults);
        if (devices.empty()) {
            test_platform::unsetVariable("VORNA_SIM_DEVICES");
        } else {
            test_platform::setVariable("VORNA_SIM_DEVICES", devices == kNoDevices ? "" : devices);
        }
    }

    // Prepares the world and loads the emulated module afresh, as the programmer finds it.
    void start(const std::string& faults = "", const std::string& devices = "") {
        prepare(faults, devices);
        ASSERT_EQ(programmer.loadD2xxLibrary(), 0u) << "the emulated module must be on the path";
        void* sim = test_platform::loadedD2xx();
        ASSERT_NE(sim, nullptr);
        auto reset = reinterpret_cast<void (*)()>(test_platform::symbolOf(sim, "vornaSimReset"));
        ASSERT_NE(reset, nullptr);
        reset();
        std::filesystem::remove(tracePath());
        programmer.forget();
    }

    // Scans and opens the first module; the trace and the records start after that.
    void openFirstModule(const std::string& faults = "") {
        start(faults);
        ASSERT_EQ(programmer->scanDevices(), 0u);
        ASSERT_EQ(programmer->openDevice(0), 0u);
        mark();
    }

    void TearDown() override {
        programmer->link().close();
        std::error_code ignored;
        if (!HasFailure()) std::filesystem::remove_all(dir, ignored);
    }

    std::string tracePath() const { return (dir / "trace.txt").string(); }

    std::vector<TraceLine> trace() const {
        std::vector<TraceLine> lines;
        std::ifstream in(tracePath());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            TraceLine parsed;
            fields >> parsed.function >> parsed.status;
            std::getline(fields >> std::ws, parsed.data);
            lines.push_back(parsed);
        }
        return lines;
    }

    // Forgets what came before: the next calls are the ones a test looks at.
    void mark() {
        traceStart = trace().size();
        programmer.forget();
    }

    std::vector<TraceLine> traceSinceMark() const {
        std::vector<TraceLine> all = trace();
        return std::vector<TraceLine>(all.begin() + static_cast<long>(traceStart), all.end());
    }

    // The bytes of each FT_Write since the mark, one hex string per call.
    std::vector<std::string> writes() const {
        std::vector<std::string> found;
        for (const TraceLine& line : traceSinceMark()) {
            if (line.function == "FT_Write") found.push_back(line.data);
        }
        return found;
    }

    std::vector<std::string> functions() const {
        std::vector<std::string> found;
        for (const TraceLine& line : traceSinceMark()) found.push_back(line.function);
        return found;
    }

    // The emulated flash of D2XX index i as persisted at its last close.
    std::vector<std::uint8_t> flash(int index = 0) const {
        return readBytes(dir / "flash" / ("flash" + std::to_string(index) + ".bin"));
    }

    std::filesystem::path dir;
    Recorder programmer;
    std::size_t traceStart = 0;
    bool tracing = true;
};
