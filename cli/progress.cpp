/*
 * Shows how far one phase at a time has come: begin starts the clock, update moves the count, and
 * draw derives the percentage and the average rate since begin from the two. Updates outside a
 * phase are ignored.
 */
#include "cli/progress.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::chrono::milliseconds kRedrawInterval{100};

}  // namespace

ProgressLine::ProgressLine(std::FILE* out, bool live) : out(out), live(live) {}

void ProgressLine::begin(const std::string& name, std::uint64_t size) {
    // A phase still open gets its closing line before its name and counts are overwritten.
    end();
    open = true;
    phase = name;
    total = size;
    done = 0;
    started = std::chrono::steady_clock::now();
    drawn = started;
    if (live) draw(false);
}

void ProgressLine::update(std::uint64_t value) {
    if (!open) return;
    // Capped so the percentage stays within 100: 1200 of 1000 counts as 1000.
    done = value < total ? value : total;
    const auto now = std::chrono::steady_clock::now();
    // Reaching the total skips the 100 ms wait, so the full count shows at once.
    if (live && (now - drawn >= kRedrawInterval || done == total)) {
        drawn = now;
        draw(false);
    }
}

void ProgressLine::end() {
    if (!open) return;
    // The count is left as it stands: a phase ended at 300 of 1000 closes at 30.0%.
    draw(true);
    open = false;
}

void ProgressLine::draw(bool final) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // An empty phase counts as complete, which also avoids dividing by zero.
    const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / total;
    const double rate = seconds > 0 ? static_cast<double>(done) / kMiB / seconds : 0.0;
    if (live) {
        // Carriage return and clear-to-end-of-line redraw the same terminal line.
        std::fprintf(out, "\r%-8s %5.1f%%  %8.2f of %.2f MiB  %7.2f MiB/s\033[K%s", phase.c_str(),
                     percent, done / kMiB, total / kMiB, rate, final ? "\n" : "");
    } else if (final) {
        std::fprintf(out, "%s: %.1f%%, %llu of %llu bytes in %.2f s (%.2f MiB/s)\n", phase.c_str(),
                     percent, static_cast<unsigned long long>(done),
                     static_cast<unsigned long long>(total), seconds, rate);
    }
    // A live line has no line end until the final draw, so buffering could hold it back.
    std::fflush(out);
}
