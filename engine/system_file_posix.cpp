// Files through POSIX: paths are bytes, errors are errno values.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "engine/system_file.h"

namespace system_file {
namespace {

constexpr mode_t kCreateMode = 0666;  // less the user's umask, as any file the user writes

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

NativePath nativePath(const std::string& path) { return path; }

Identity identityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::uint32_t lastError() { return static_cast<std::uint32_t>(errno); }

Input::~Input() {
    if (handle_ != -1) ::close(descriptor(handle_));
}

std::uint32_t Input::open(const NativePath& path) {
    // A FIFO without a writer would block the open: it reads as empty instead.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return lastError();
    handle_ = fd;
    return 0;
}

std::uint32_t Input::read(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t& got) {
    got = 0;
    // One read may return fewer bytes than the file holds.
    while (got < capacity) {
        const ssize_t n = ::read(descriptor(handle_), buffer + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        if (n == 0) break;
        got += static_cast<std::uint32_t>(n);
    }
    return 0;
}

Identity Input::identity() const {
    struct stat info {};
    if (::fstat(descriptor(handle_), &info) != 0) return {};
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool Input::regularSize(std::uint64_t& bytes) const {
    struct stat info {};
    if (::fstat(descriptor(handle_), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    bytes = static_cast<std::uint64_t>(info.st_size);
    return true;
}

bool Input::isStream() const {
    struct stat info {};
    return ::fstat(descriptor(handle_), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

Output::~Output() {
    if (handle_ != -1) ::close(descriptor(handle_));
}

bool Output::create(const std::string& path, bool exclusive) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, kCreateMode);
    if (fd < 0) return false;
    handle_ = fd;
    return true;
}

bool Output::append(const std::string& path) {
    // Non-blocking, so a FIFO without a reader is refused instead of waited for; read
    // too, to see how the file ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kCreateMode);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return false;
    }
    handle_ = fd;
    return true;
}

std::uint64_t Output::size() const {
    struct stat info {};
    return ::fstat(descriptor(handle_), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

bool Output::openStream(const std::string& path) {
    // Left non-blocking: a write waits for the reader in waitWritable, where a stop ends it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    handle_ = fd;
    return true;
}

bool Output::waitWritable() const {
    for (;;) {
        if (stop_ && stop_()) {
            errno = EINTR;
            return false;
        }
        pollfd room{descriptor(handle_), POLLOUT, 0};
        const int ready = ::poll(&room, 1, kStopCheckMs);
        if (ready > 0) return true;  // room, or an error the next write names
        if (ready < 0 && errno != EINTR) return false;
    }
}

bool Output::write(const void* bytes, std::size_t n) {
    const char* at = static_cast<const char*>(bytes);
    while (n > 0) {
        const ssize_t done = ::write(descriptor(handle_), at, n);
        if (done > 0) {
            at += done;
            n -= static_cast<std::size_t>(done);
            continue;
        }
        const bool wait = done < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK);
        if (!wait || !waitWritable()) return false;
    }
    return true;
}

bool Output::flush() { return ::fsync(descriptor(handle_)) == 0; }

bool Output::readStart(std::string& bytes, std::size_t most) const {
    bytes.assign(most, '\0');
    std::size_t got = 0;
    while (got < most) {
        const ssize_t n = ::pread(descriptor(handle_), &bytes[got], most - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return true;
}

bool Output::appendWhole(const std::string& text, const std::string& firstIfEmpty) {
    const int fd = descriptor(handle_);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }
    struct stat before {};
    bool whole = ::fstat(fd, &before) == 0;
    char last = '\n';
    if (whole && before.st_size > 0) whole = ::pread(fd, &last, 1, before.st_size - 1) == 1;
    const std::string start = before.st_size == 0 ? firstIfEmpty : last != '\n' ? "\n" : "";
    const std::string bytes = start + text;
    whole = whole && write(bytes.data(), bytes.size()) && flush();
    if (!whole) {
        const int error = errno;
        // Cut back to the last whole record; a later one must not be glued onto half of this.
        if (::ftruncate(fd, before.st_size) == 0) ::fsync(fd);
        errno = error;
    }
    ::flock(fd, LOCK_UN);
    return whole;
}

Identity Output::identity() const {
    struct stat info {};
    if (::fstat(descriptor(handle_), &info) != 0) return {};
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool Output::close() {
    const bool closed = ::close(descriptor(handle_)) == 0;
    handle_ = -1;
    return closed;
}

bool Output::existed(std::uint32_t error) { return error == EEXIST; }

bool Output::noReader(std::uint32_t error) { return error == ENXIO; }

bool replace(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

void remove(const std::string& path) { ::unlink(path.c_str()); }

bool FileLock::take(const std::string& path, bool& held) {
    release();
    held = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
        ::close(fd);
        return false;
    }
    handle_ = fd;
    return true;
}

void FileLock::release() {
    if (handle_ == -1) return;
    ::close(descriptor(handle_));  // the lock goes with the descriptor
    handle_ = -1;
}

bool syncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

PathKind kindOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        struct stat link {};
        return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? PathKind::BrokenLink : PathKind::Missing;
    }
    if (S_ISREG(info.st_mode)) return PathKind::Regular;
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) return PathKind::Stream;
    if (S_ISSOCK(info.st_mode)) return PathKind::Socket;  // open() cannot take one
    return S_ISDIR(info.st_mode) ? PathKind::Folder : PathKind::BlockDevice;
}

bool isFifo(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
}

std::string finalPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::uint32_t linkCount(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint32_t>(info.st_nlink) : 0;
}

std::uint32_t sizeOf(const std::string& path, std::uint64_t& size, bool& regular) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return lastError();
    size = static_cast<std::uint64_t>(info.st_size);
    regular = S_ISREG(info.st_mode);
    return 0;
}

}  // namespace system_file
