#include "cli/progress_board.h"

#include <algorithm>
#include <atomic>
#include <csignal>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "engine/shown_text.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::chrono::milliseconds kRedrawInterval{100};
constexpr double kPercent = 100.0;
// Where the terminal's size cannot be read.
constexpr ProgressBoard::Size kUsualSize{80, 24};
// The narrowest and lowest terminal the board draws itself into.
constexpr int kFewestColumns = 8;
constexpr int kFewestRows = 2;

std::atomic<bool> resized{true};  // the first redraw reads the size
static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");

#ifdef _WIN32
ProgressBoard::Size terminalSize(std::FILE*) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return kUsualSize;
    return {info.srWindow.Right - info.srWindow.Left + 1, info.srWindow.Bottom - info.srWindow.Top + 1};
}

void followResizes() {}
#else
ProgressBoard::Size terminalSize(std::FILE* out) {
    struct winsize size {};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return kUsualSize;
    return {size.ws_col, size.ws_row};
}

extern "C" void onResize(int) { resized.store(true); }

void followResizes() {
    struct sigaction action {};
    action.sa_handler = onResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
}
#endif

constexpr unsigned char kFirstNonAscii = 0x80;
// A character outside ASCII may take two columns (CJK, emoji): it is counted so, and a
// row never wraps, at worst it is cut a little early.
constexpr int kWidestCharacter = 2;

// The columns the character whose first byte is `lead` takes; 0 for a continuation byte.
int columnsOf(unsigned char lead) {
    if (shown::continuesCharacter(lead)) return 0;
    return lead < kFirstNonAscii ? 1 : kWidestCharacter;
}

// The columns UTF-8 text takes at most.
int widthOf(const std::string& text) {
    int width = 0;
    for (const char c : text) width += columnsOf(static_cast<unsigned char>(c));
    return width;
}

// The text cut to `columns` (UTF-8: a character's continuation bytes stay with it).
std::string cut(const std::string& text, int columns) {
    int shown = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        shown += columnsOf(static_cast<unsigned char>(text[at]));
        if (shown > columns) return text.substr(0, at);
    }
    return text;
}

}  // namespace

ProgressBoard::ProgressBoard(std::FILE* out, const std::vector<std::string>& labels)
    : out(out), size(terminalSize(out)) {
    for (const std::string& label : labels) {
        Slot slot;
        slot.label = label;
        slots.push_back(slot);
    }
    followResizes();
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
    eraseBoard();
    std::fflush(out);
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
    redraw();
}

std::string ProgressBoard::render(const Slot& slot) const {
    char text[160];
    if (!slot.result.empty()) {
        std::snprintf(text, sizeof text, "%-12s %s", slot.label.c_str(), slot.result.c_str());
        return text;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - slot.started).count();
    // Nothing to do is done, as the single progress line says.
    const double percent = slot.total == 0 ? kPercent : kPercent * static_cast<double>(slot.done) / slot.total;
    const double rate = seconds > 0 ? static_cast<double>(slot.done) / kMiB / seconds : 0.0;
    std::snprintf(text, sizeof text, "%-12s %-8s %5.1f%%  %7.2f MiB/s", slot.label.c_str(), slot.phase.c_str(),
                  percent, rate);
    return text;
}

std::vector<std::string> ProgressBoard::fit(const std::vector<std::string>& lines, const std::vector<bool>& finished,
                                            Size size) {
    const int columns = std::max(size.columns, kFewestColumns) - 1;  // the last column would wrap on some terminals
    const std::size_t rows = static_cast<std::size_t>(std::max(size.rows, kFewestRows) - 1);  // the cursor's row
    std::vector<std::string> shown;
    if (lines.size() <= rows) {
        for (const std::string& text : lines) shown.push_back(cut(text, columns));
        return shown;
    }
    // Modules at work first, then those finished; the last row counts the rest.
    std::vector<std::size_t> order(lines.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_partition(order.begin(), order.end(), [&finished](std::size_t i) { return !finished[i]; });
    std::size_t atWork = 0;
    std::size_t done = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < rows) {
            shown.push_back(cut(lines[order[k]], columns));
        } else {
            ++(finished[order[k]] ? done : atWork);
        }
    }
    shown.push_back(cut("... " + std::to_string(atWork + done) + " more: " + std::to_string(atWork) + " at work, " +
                            std::to_string(done) + " finished",
                        columns));
    return shown;
}

void ProgressBoard::eraseBoard() {
    // Back to the board's top row, each of its rows cleared on the way down and back.
    // A terminal made narrower since the board was drawn may have wrapped its rows
    // anew: each takes as many rows as its width fills now. Rows are cleared one by
    // one: a clear to the end of the screen from its top would push the screen into
    // the scrollback on some terminals (tmux), a copy of the board each time.
    if (resized.exchange(false)) size = terminalSize(out);
    int rows = 0;
    const int columns = std::max(size.columns, 1);
    for (const int width : drawnWidths) rows += std::max(1, (width + columns - 1) / columns);
    drawnWidths.clear();
    if (rows == 0) return;
    std::fprintf(out, "\033[%dA", rows);
    for (int row = 0; row < rows; ++row) std::fprintf(out, "\r\033[2K%s", row + 1 < rows ? "\033[1B" : "");
    if (rows > 1) std::fprintf(out, "\033[%dA", rows - 1);
}

void ProgressBoard::redraw() {
    std::vector<std::string> lines;
    std::vector<bool> finished;
    for (const Slot& slot : slots) {
        lines.push_back(render(slot));
        finished.push_back(!slot.result.empty());
    }
    eraseBoard();
    const std::vector<std::string> shown = fit(lines, finished, size);
    for (const std::string& row : shown) {
        std::fprintf(out, "\r%s\033[K\n", row.c_str());
        drawnWidths.push_back(widthOf(row));
    }
    std::fflush(out);
    lastDraw = std::chrono::steady_clock::now();
}
