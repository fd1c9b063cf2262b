#include "cli/module_runs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include <wx/string.h>

#include "cli/file_digest.h"

namespace {

// The module's serial as the list shows it, without channel A's letter.
std::string moduleSerial(const std::string& listed) {
    return !listed.empty() && listed.back() == 'A' ? listed.substr(0, listed.size() - 1) : listed;
}

// The listed serials the command names, or the exit status after saying why not.
int chooseSerials(const ModuleList& modules, const std::vector<std::string>& listed, std::vector<std::string>& chosen) {
    if (modules.all) {
        chosen = listed;
    } else if (!modules.positions.empty()) {
        for (const int position : modules.positions) {
            if (position < 0 || static_cast<std::size_t>(position) >= listed.size()) {
                std::fprintf(stderr, "vornaflash: no module is listed at position %d; nothing was programmed\n",
                             position);
                return kExitUnusable;
            }
            chosen.push_back(listed[static_cast<std::size_t>(position)]);
        }
    } else {
        for (const std::string& serial : modules.serials) {
            const auto found = std::find_if(listed.begin(), listed.end(),
                                            [&serial](const std::string& s) { return namesSerial(s, serial); });
            if (found == listed.end()) {
                std::fprintf(stderr, "vornaflash: no module with serial %s is listed; nothing was programmed\n",
                             serial.c_str());
                return kExitUnusable;
            }
            chosen.push_back(*found);
        }
    }
    std::sort(chosen.begin(), chosen.end());
    if (std::adjacent_find(chosen.begin(), chosen.end()) != chosen.end()) {
        std::fprintf(stderr, "vornaflash: a module is named twice; nothing was programmed\n");
        return kExitUsage;
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "vornaflash: no module is listed; nothing was programmed\n");
        return kExitUnusable;
    }
    return kExitSuccess;
}

}  // namespace

std::string resultOf(const Outcome& outcome) {
    if (outcome.exit == kExitSuccess) return "programmed and verified";
    if (outcome.exit == kExitVerifyMismatch) return "verify failed";
    if (outcome.exit >= kExitSignalBase) return "stopped";
    return outcome.failedStep.empty() ? "failed" : "failed at " + outcome.failedStep;
}

Outcome programModule(const Target& target, const std::string& library, const std::string& label, BoardLine line) {
    Outcome outcome;
    TerminalProgrammer programmer(library, label);
    if (line.board != nullptr) programmer.showProgressOn(line.board, line.slot);
    const auto started = std::chrono::steady_clock::now();
    outcome.exit = programmer.program(target);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    outcome.serial = moduleSerial(programmer.moduleSerial());
    if (programmer.failedStep() != nullptr) outcome.failedStep = programmer.failedStep();
    const bool written = outcome.exit == kExitSuccess || outcome.exit == kExitVerifyMismatch;
    outcome.bytes = written ? programmer.imageBytes() : 0;
    outcome.flashPart = programmer.flashPartName();
    outcome.flashId = programmer.flashIdentification();
    return outcome;
}

Outcome programListedModule(const Target& target, const std::string& listedSerial, const std::string& library,
                            BoardLine line) {
    Target own = target;
    own.serial = listedSerial;
    Outcome outcome = programModule(own, library, moduleSerial(listedSerial), line);
    outcome.serial = moduleSerial(listedSerial);  // also when the module was gone before its run found it
    return outcome;
}

int ProductionReport::open(const std::string& path, const Target& target) {
    if (path.empty()) return kExitSuccess;
    const auto digest = sha256OfFile(target.file);
    if (!digest) {
        std::fprintf(stderr, "vornaflash: cannot read %s: nothing was programmed\n", target.file.c_str());
        return kExitUnusable;
    }
    image = target.file;
    imageSha256 = *digest;
    std::string error;
    if (!file.open(path, error)) {
        std::fprintf(stderr, "vornaflash: %s; nothing was programmed\n", error.c_str());
        return kExitUnusable;
    }
    return kExitSuccess;
}

void ProductionReport::add(const Outcome& outcome) {
    const std::lock_guard<std::mutex> oneAtATime(lock);
    // A run that found no module used none: there is nothing to record.
    if (!file.isOpen() || failed || outcome.serial.empty()) return;
    const RunRecord record{outcome.serial, image,           imageSha256,    outcome.flashPart,
                           outcome.flashId, resultOf(outcome), outcome.seconds};
    std::string error;
    if (!file.append(record, error)) {
        failed = true;
        std::fprintf(stderr, "vornaflash: %s; later records are not written\n", error.c_str());
    }
}

namespace {

void printSummary(const std::vector<Outcome>& outcomes) {
    std::printf("\n%-12s %-40s %9s %12s\n", "module", "result", "time", "image bytes");
    for (const Outcome& o : outcomes) {
        std::printf("%-12s %-40s %7.1f s %12u\n", o.serial.c_str(), resultOf(o).c_str(), o.seconds, o.bytes);
    }
    std::fflush(stdout);
}

}  // namespace

void makeWxConvertersNow() {
    (void)wxString::From8BitData("");
    (void)wxString::FromUTF8("").utf8_str();
    (void)wxString("").mb_str();
}

int programModules(const Target& target, const ModuleList& modules, const std::string& library,
                   const std::string& reportPath) {
    std::vector<std::string> listed;
    {
        TerminalProgrammer lister(library);
        if (const int status = lister.listedSerials(listed); status != kExitSuccess) return status;
    }
    std::vector<std::string> chosen;
    if (const int status = chooseSerials(modules, listed, chosen); status != kExitSuccess) return status;
    ProductionReport report;
    if (const int status = report.open(reportPath, target); status != kExitSuccess) return status;

    makeWxConvertersNow();
    // On a terminal, a live line per module; otherwise plain lines, each with its serial.
    std::optional<ProgressBoard> board;
    if (::isatty(STDOUT_FILENO) == 1) {
        std::vector<std::string> labels;
        for (const std::string& serial : chosen) labels.push_back(moduleSerial(serial));
        board.emplace(stdout, labels);
    }
    std::vector<Outcome> outcomes(chosen.size());
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        runs.emplace_back([&, i] {
            const BoardLine line{board ? &*board : nullptr, i};
            outcomes[i] = programListedModule(target, chosen[i], library, line);
            if (line.board != nullptr) line.board->finish(i, resultOf(outcomes[i]));
            report.add(outcomes[i]);
        });
    }
    for (std::thread& run : runs) run.join();
    printSummary(outcomes);
    int worst = kExitSuccess;
    for (const Outcome& o : outcomes) worst = std::max(worst, o.exit);
    return report.exitStatus(worst);
}

int programOneReported(const Target& target, const std::string& library, const std::string& reportPath) {
    ProductionReport report;
    if (const int status = report.open(reportPath, target); status != kExitSuccess) return status;
    const Outcome outcome = programModule(target, library, "");
    report.add(outcome);
    return report.exitStatus(outcome.exit);
}
