#include "cli/progress_board.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::chrono::milliseconds kRedrawInterval{100};
constexpr double kPercent = 100.0;

}  // namespace

ProgressBoard::ProgressBoard(std::FILE* out, const std::vector<std::string>& labels) : out(out) {
    for (const std::string& label : labels) {
        Slot slot;
        slot.label = label;
        slots.push_back(slot);
    }
    const std::lock_guard<std::mutex> one(lock);
    redraw();
}

void ProgressBoard::begin(std::size_t slot, const std::string& phase, std::uint64_t total) {
    const std::lock_guard<std::mutex> one(lock);
    Slot& s = slots.at(slot);
    s.phase = phase;
    s.total = total;
    s.done = 0;
    s.started = std::chrono::steady_clock::now();
    redraw();
}

void ProgressBoard::update(std::size_t slot, std::uint64_t done) {
    const std::lock_guard<std::mutex> one(lock);
    Slot& s = slots.at(slot);
    s.done = done < s.total ? done : s.total;
    if (std::chrono::steady_clock::now() - lastDraw >= kRedrawInterval || s.done == s.total) redraw();
}

void ProgressBoard::finish(std::size_t slot, const std::string& result) {
    const std::lock_guard<std::mutex> one(lock);
    slots.at(slot).result = result;
    redraw();
}

void ProgressBoard::line(std::FILE* stream, const std::string& text) {
    const std::lock_guard<std::mutex> one(lock);
    // The line takes the board's top row; the board is drawn again below it.
    if (drawn && !slots.empty()) std::fprintf(out, "\033[%zuA\r\033[K", slots.size());
    std::fflush(out);
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
    drawn = false;
    redraw();
}

std::string ProgressBoard::render(const Slot& slot) const {
    char text[160];
    if (!slot.result.empty()) {
        std::snprintf(text, sizeof text, "%-12s %s", slot.label.c_str(), slot.result.c_str());
        return text;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - slot.started).count();
    const double percent = slot.total == 0 ? 0.0 : kPercent * static_cast<double>(slot.done) / slot.total;
    const double rate = seconds > 0 ? static_cast<double>(slot.done) / kMiB / seconds : 0.0;
    std::snprintf(text, sizeof text, "%-12s %-8s %5.1f%%  %7.2f MiB/s", slot.label.c_str(), slot.phase.c_str(),
                  percent, rate);
    return text;
}

void ProgressBoard::redraw() {
    // Back to the board's top line; each line is rewritten and cleared to its end.
    if (drawn && !slots.empty()) std::fprintf(out, "\033[%zuA", slots.size());
    for (const Slot& slot : slots) std::fprintf(out, "\r%s\033[K\n", render(slot).c_str());
    std::fflush(out);
    drawn = true;
    lastDraw = std::chrono::steady_clock::now();
}
