#include "engine/replacing_file.h"

#include <random>

namespace {

constexpr int kNameAttempts = 100;

}  // namespace

ReplacingFile::~ReplacingFile() {
    if (file_.isOpen()) file_.close();
    if (!temporary_.empty()) system_file::remove(temporary_);
}

bool ReplacingFile::open(const std::string& path) {
    path_ = path;
    // A name of its own beside the file; one that exists already belongs to someone else.
    std::random_device seed;
    std::mt19937 draw(seed());
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = path + ".tmp-" + std::to_string(draw() % 1000000);
        if (file_.create(name, true)) {
            temporary_ = name;
            return true;
        }
        if (!system_file::Output::existed(system_file::lastError())) return false;
    }
    return false;
}

bool ReplacingFile::write(const void* bytes, std::size_t n) { return file_.write(bytes, n); }

bool ReplacingFile::commit() {
    const bool flushed = file_.flush();
    if (!file_.close() || !flushed || !system_file::replace(temporary_, path_)) return false;
    temporary_.clear();
    return true;
}

bool sameFile(const std::string& a, const std::string& b) {
    const system_file::Identity first = system_file::identityOf(a);
    return first.known() && first == system_file::identityOf(b);
}
