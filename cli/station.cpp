#include "cli/station.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "cli/module_runs.h"
#include "cli/station_book.h"
#include "cli/stop_signals.h"

namespace {

// How often the device list is read while waiting: often enough that a module is
// taken up in a moment, seldom enough to cost next to nothing.
constexpr std::chrono::milliseconds kPollInterval{500};
// How quickly a stop request is seen while waiting.
constexpr std::chrono::milliseconds kStopCheckInterval{50};

// The runs under way and what came of those that ended.
struct Station {
    StationBook book;
    std::map<std::string, std::future<Outcome>> running;  // by listed serial
    int passed = 0;
    int failed = 0;
    int stopped = 0;
    int worst = kExitSuccess;
};

void finishRun(Station& station, const std::string& serial, std::future<Outcome>& run, ProductionReport& report) {
    const Outcome outcome = run.get();
    report.add(outcome);
    if (outcome.exit == kExitSuccess) {
        ++station.passed;
    } else if (outcome.exit >= kExitSignalBase) {
        ++station.stopped;
    } else {
        ++station.failed;
    }
    station.worst = std::max(station.worst, outcome.exit);
    std::printf("%s: %s in %.1f s (%d passed, %d failed)\n", outcome.serial.c_str(), resultOf(outcome).c_str(),
                outcome.seconds, station.passed, station.failed);
    std::fflush(stdout);
    station.book.finished(serial);
}

// Takes up what the runs finished since the last look.
void collectFinished(Station& station, ProductionReport& report) {
    for (auto it = station.running.begin(); it != station.running.end();) {
        if (it->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
        }
        finishRun(station, it->first, it->second, report);
        it = station.running.erase(it);
    }
}

// Programs the modules the list brings.
void followList(Station& station, const std::vector<std::string>& listed, const Target& target,
                const std::string& library) {
    Target fast = target;
    fast.fast = true;
    for (const std::string& serial : station.book.follow(listed)) {
        station.running[serial] =
            std::async(std::launch::async, [fast, serial, library] { return programListedModule(fast, serial, library); });
    }
}

// Waits for the next poll; false when a stop was asked for.
bool waitForNextPoll() {
    const auto next = std::chrono::steady_clock::now() + kPollInterval;
    while (std::chrono::steady_clock::now() < next) {
        if (stopSignal() != 0) return false;
        std::this_thread::sleep_for(kStopCheckInterval);
    }
    return stopSignal() == 0;
}

}  // namespace

int runStation(const Target& target, const std::string& library, const std::string& reportPath) {
    ProductionReport report;
    if (const int status = report.open(reportPath, target); status != kExitSuccess) return status;
    TerminalProgrammer lister(library);
    std::vector<std::string> listed;
    if (const int status = lister.listedSerials(listed); status != kExitSuccess) return status;
    makeWxConvertersNow();
    std::printf("Station: each module plugged in is programmed and verified once; Ctrl-C ends.\n");
    std::fflush(stdout);
    Station station;
    do {
        collectFinished(station, report);
        listed.clear();
        // A list that cannot be read now is read again at the next poll.
        if (lister.listedSerials(listed) == kExitSuccess) followList(station, listed, target, library);
    } while (waitForNextPoll());
    // Every run stops at its next safe point; their records still go out.
    for (auto& [serial, run] : station.running) finishRun(station, serial, run, report);
    std::printf("Station ended: %d passed, %d failed%s.\n", station.passed, station.failed,
                station.stopped > 0 ? (", " + std::to_string(station.stopped) + " stopped").c_str() : "");
    std::fflush(stdout);
    return report.exitStatus(station.worst);
}
