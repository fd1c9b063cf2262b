#include "engine/replacing_file.h"

#include <random>

namespace {

constexpr int kNameAttempts = 100;
constexpr unsigned kNameRange = 1000000;

// Why a kind of path can take no output; null when it can.
const char* refusedKind(system_file::PathKind kind) {
    switch (kind) {
        case system_file::PathKind::Folder: return "it is a folder";
        case system_file::PathKind::BlockDevice: return "it is a block device, which is never replaced";
        case system_file::PathKind::Socket: return "it is a socket, which cannot be opened as a file";
        case system_file::PathKind::BrokenLink: return "it is a link to a file that does not exist";
        default: return nullptr;
    }
}

}  // namespace

ReplacingFile::~ReplacingFile() {
    if (file_.isOpen()) file_.close();
    if (!temporary_.empty()) system_file::remove(temporary_);
}

std::string ReplacingFile::refusal(const std::string& path) {
    ReplacingFile probe;
    const system_file::PathKind kind = system_file::kindOf(path);
    if (const char* why = refusedKind(kind)) return why;
    if (kind == system_file::PathKind::Stream) return "";
    // The temporary file goes away with the probe.
    return probe.createTemporary(system_file::finalPath(path)) ? "" : probe.problem();
}

std::string ReplacingFile::claim(const std::string& path) {
    if (system_file::kindOf(path) != system_file::PathKind::Stream) return refusal(path);
    return open(path) ? "" : problem_;
}

void ReplacingFile::stopWhen(std::function<bool()> stop) {
    stop_ = stop;
    file_.stopWhen(std::move(stop));
}

bool ReplacingFile::fail() {
    const std::uint32_t error = system_file::lastError();
    if (stop_ && stop_()) {
        problem_ = "stopped on request";
    } else if (stream_ && system_file::Output::noReader(error) && system_file::isFifo(path_)) {
        problem_ = "it is a FIFO that nobody reads";
    } else {
        problem_ = system_file::describeError(error);
    }
    return false;
}

bool ReplacingFile::createTemporary(const std::string& beside) {
    // A name of its own beside the file; one that exists already belongs to someone else.
    std::random_device seed;
    std::mt19937 draw(seed());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = beside + ".tmp-" + std::to_string(draw() % kNameRange);
        if (file_.create(name, true)) {
            temporary_ = name;
            return true;
        }
        if (!system_file::Output::existed(system_file::lastError())) return fail();
    }
    return fail();
}

bool ReplacingFile::open(const std::string& path) {
    if (stream_ && file_.isOpen()) return true;  // claimed before
    const system_file::PathKind kind = system_file::kindOf(path);
    if (const char* why = refusedKind(kind)) {
        problem_ = why;
        return false;
    }
    stream_ = kind == system_file::PathKind::Stream;
    if (stream_) {
        path_ = path;
        return file_.openStream(path) || fail();
    }
    // A link stays a link: the file it leads to is the one replaced.
    path_ = system_file::finalPath(path);
    return createTemporary(path_);
}

bool ReplacingFile::write(const void* bytes, std::size_t n) { return file_.write(bytes, n) || fail(); }

bool ReplacingFile::commit() {
    if (stream_) return file_.close() || fail();
    const bool flushed = file_.flush();
    if (!file_.close() || !flushed || !system_file::replace(temporary_, path_)) return fail();
    temporary_.clear();
    return true;
}

bool sameFile(const std::string& a, const std::string& b) {
    const system_file::Identity first = system_file::identityOf(a);
    return first.known() && first == system_file::identityOf(b);
}
