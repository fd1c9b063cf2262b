#include "sim/chip_file.h"

#include "sim/flash_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <type_traits>

namespace vornasim {
namespace {

const char kChipSuffix[] = ".chip";
// The format's name and version: a file of another layout reads as a fresh chip.
constexpr char kMagic[8] = {'V', 'K', 'C', 'H', 'I', 'P', '0', '1'};
constexpr std::size_t kHeaderSize = sizeof kMagic + sizeof(std::uint32_t) + sizeof(std::uint64_t);
constexpr std::int64_t kNotBusy = 0;
constexpr Picos kPicosPerNanosecond = 1000;
// Room for the header, the registers and a full buffer of unread bytes.
constexpr std::size_t kMappedBytes = 8192;

std::int64_t wallNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Appends scalars and arrays of them, field by field, so no padding reaches the file.
struct Writer {
    std::vector<std::uint8_t>& out;
    template <typename T>
    void operator()(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
        out.insert(out.end(), bytes, bytes + sizeof value);
    }
};

struct Reader {
    const std::uint8_t* at;
    const std::uint8_t* end;
    bool ok = true;
    template <typename T>
    void operator()(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (static_cast<std::size_t>(end - at) < sizeof value) {
            ok = false;
            return;
        }
        std::memcpy(&value, at, sizeof value);
        at += sizeof value;
    }
};

// Every field once, for writing and for reading.
template <typename Archive, typename Engine>
void engineFields(Archive& a, Engine& e) {
    a(e.lowValue), a(e.lowDirection), a(e.highValue), a(e.highDirection), a(e.divisor), a(e.divideBy5);
    a(e.loopback), a(e.stalled), a(e.command), a(e.commandHave), a(e.commandNeed), a(e.dataOpcode), a(e.dataLeft);
}

template <typename Archive, typename Live>
void flashFields(Archive& a, Live& f) {
    a(f.writeEnabled), a(f.flagErrors), a(f.registerValue), a(f.operating), a(f.selected), a(f.dataOut);
    a(f.current), a(f.shiftIn), a(f.bitsInByte), a(f.bytesInCommand), a(f.opcode), a(f.phase), a(f.afterAddress);
    a(f.addressBytesLeft), a(f.address), a(f.ignoredAddress), a(f.idPosition), a(f.newStatus), a(f.statusPolled);
    a(f.pageBuffer), a(f.pageOffset), a(f.statusErrors), a(f.addressLength), a(f.newSecond);
}

// The body: every field, then the unread bytes. `body` keeps its room between calls.
void encodeBody(const ChipState& state, std::vector<std::uint8_t>& body) {
    body.clear();
    Writer write{body};
    engineFields(write, state.engine);
    write(state.mpsseMode);
    flashFields(write, state.flash);
    const std::int64_t busyUntil =
        state.busyLeft > 0 ? wallNanoseconds() + static_cast<std::int64_t>(state.busyLeft / kPicosPerNanosecond)
                           : kNotBusy;
    write(busyUntil);
    write(state.poweredUp);
    write(static_cast<std::uint32_t>(state.unread.size()));
    body.insert(body.end(), state.unread.begin(), state.unread.end());
}

// The file: the name, the body's size and a sequence number, the body, the sequence
// number again. A writer killed part way leaves the two numbers apart.
void encodeFile(const std::vector<std::uint8_t>& body, std::uint64_t sequence, std::vector<std::uint8_t>& file) {
    file.assign(std::begin(kMagic), std::end(kMagic));
    Writer write{file};
    write(static_cast<std::uint32_t>(body.size()));
    write(sequence);
    file.insert(file.end(), body.begin(), body.end());
    write(sequence);
}

std::optional<ChipState> decode(const std::vector<std::uint8_t>& file) {
    if (file.size() < kHeaderSize || !std::equal(std::begin(kMagic), std::end(kMagic), file.begin())) {
        return std::nullopt;
    }
    Reader header{file.data() + sizeof kMagic, file.data() + kHeaderSize};
    std::uint32_t bodySize = 0;
    std::uint64_t sequence = 0;
    header(bodySize), header(sequence);
    if (file.size() - kHeaderSize < std::size_t{bodySize} + sizeof sequence) return std::nullopt;
    Reader trailer{file.data() + kHeaderSize + bodySize, file.data() + kHeaderSize + bodySize + sizeof sequence};
    std::uint64_t again = 0;
    trailer(again);
    if (again != sequence) return std::nullopt;
    Reader read{file.data() + kHeaderSize, file.data() + kHeaderSize + bodySize};
    ChipState state;
    engineFields(read, state.engine);
    read(state.mpsseMode);
    flashFields(read, state.flash);
    std::int64_t busyUntil = kNotBusy;
    std::uint32_t unread = 0;
    read(busyUntil), read(state.poweredUp), read(unread);
    if (!read.ok || static_cast<std::size_t>(read.end - read.at) != unread || unread > kChipBufferSize) {
        return std::nullopt;
    }
    state.unread.assign(read.at, read.end);
    const std::int64_t left = busyUntil - wallNanoseconds();
    if (busyUntil != kNotBusy && left > 0) state.busyLeft = static_cast<Picos>(left) * kPicosPerNanosecond;
    return state;
}

}  // namespace

void ChipFile::start(const std::string& flashPath) {
    stop();
    path_ = besideFlashFile(flashPath, kChipSuffix);
    if (!openStore()) std::cerr << "vornaflash emulator: cannot open " << path_ << "\n";
}

std::optional<ChipState> ChipFile::changedState() {
    const std::vector<std::uint8_t> file = readStore();
    // What follows the header's length is left from a longer state written before.
    const bool ours = !written_.empty() && file.size() >= written_.size() &&
                      std::equal(written_.begin(), written_.end(), file.begin());
    if (ours) return std::nullopt;
    written_.clear();
    writtenBody_.clear();
    // A new file is empty, or zeros where it was mapped: a chip just powered up.
    if (std::all_of(file.begin(), file.begin() + std::min(file.size(), sizeof kMagic),
                    [](std::uint8_t b) { return b == 0; })) {
        return ChipState{};
    }
    auto state = decode(file);
    if (!state) std::cerr << "vornaflash emulator: " << path_ << " is damaged; the chip starts as just powered up\n";
    return state ? state : ChipState{};
}

void ChipFile::keep(const ChipState& state) {
    if (map_ == nullptr && file_ == nullptr) return;
    encodeBody(state, body_);
    if (body_ == writtenBody_ && !written_.empty()) return;
    encodeFile(body_, ++sequence_, fileBytes_);
    // Longer than the last one or not, the header says how much counts.
    if (!writeStore(fileBytes_)) {
        std::cerr << "vornaflash emulator: cannot write " << path_ << "\n";
        return;
    }
    written_.swap(fileBytes_);
    writtenBody_.swap(body_);
}

void ChipFile::stop() { closeStore(); }

#ifdef _WIN32

bool ChipFile::openStore() {
    file_ = std::fopen(path_.c_str(), "r+b");
    if (file_ == nullptr) file_ = std::fopen(path_.c_str(), "w+b");
    return file_ != nullptr;
}

std::vector<std::uint8_t> ChipFile::readStore() const {
    std::vector<std::uint8_t> file;
    if (file_ == nullptr) return file;
    std::uint8_t buffer[kChipBufferSize];
    std::rewind(file_);
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) file.insert(file.end(), buffer, buffer + n);
    return file;
}

bool ChipFile::writeStore(const std::vector<std::uint8_t>& bytes) {
    std::rewind(file_);
    return std::fwrite(bytes.data(), 1, bytes.size(), file_) == bytes.size() && std::fflush(file_) == 0;
}

void ChipFile::closeStore() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

#else

bool ChipFile::openStore() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    struct stat status {};
    const bool sized = ::fstat(fd_, &status) == 0 &&
                       (status.st_size >= static_cast<off_t>(kMappedBytes) || ::ftruncate(fd_, kMappedBytes) == 0);
    void* map = sized ? ::mmap(nullptr, kMappedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
        closeStore();
        return false;
    }
    map_ = static_cast<std::uint8_t*>(map);
    return true;
}

std::vector<std::uint8_t> ChipFile::readStore() const {
    if (map_ == nullptr) return {};
    return std::vector<std::uint8_t>(map_, map_ + kMappedBytes);
}

bool ChipFile::writeStore(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > kMappedBytes) return false;
    std::memcpy(map_, bytes.data(), bytes.size());
    return true;
}

void ChipFile::closeStore() {
    if (map_ != nullptr) ::munmap(map_, kMappedBytes);
    if (fd_ >= 0) ::close(fd_);
    map_ = nullptr;
    fd_ = -1;
}

#endif

}  // namespace vornasim
