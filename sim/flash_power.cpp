// What a power cut leaves of the operation under way, and the weak bits it leaves.
#include <algorithm>

#include "sim/flash.h"

namespace vornasim {
namespace {

// Of the 0 bits an erase had not yet set when power went, this share is left weak
// (charge half gone): each reads 0 or 1 at random until the next erase.
constexpr double kWeakShare = 0.05;
constexpr int kBitsPerByte = 8;
// Streams of draws for the three things a cut decides, kept apart.
constexpr std::uint64_t kProgramStream = 1;
constexpr std::uint64_t kEraseStream = 2;
constexpr std::uint64_t kStatusStream = 3;

// A repeatable draw in (0, 1) for bit `bit` of the byte at `address`.
double draw(std::uint64_t seed, std::uint64_t stream, std::uint32_t address, int bit) {
    return unit(mix(seed ^ mix((stream << 40) ^ (std::uint64_t{address} << 3) ^ static_cast<std::uint64_t>(bit))));
}

}  // namespace

void Flash::beginUnderway(Underway::Kind kind, std::uint32_t start, std::uint32_t length) {
    underway_.kind = kind;
    underway_.start = start;
    underway_.statusBefore = statusBits_;
    underway_.secondBefore = second_;
    underway_.before.resize(length);
    if (length > 0) store(start, underway_.before.data(), length);
}

std::optional<std::pair<const char*, double>> Flash::underwayAt(Picos now) const {
    if (!live_.operating || now >= live_.busyUntil || underway_.kind == Underway::Kind::None) return std::nullopt;
    const double done =
        underway_.duration > 0 ? static_cast<double>(now - underway_.began) / static_cast<double>(underway_.duration) : 1;
    const char* name = underway_.kind == Underway::Kind::Program ? "page program"
                       : underway_.kind == Underway::Kind::Erase ? "erase"
                                                                 : "status write";
    return std::make_pair(name, done);
}

void Flash::cutPower(Picos now, std::uint64_t seed) {
    const auto cut = underwayAt(now);
    counters_.powerCutDuring = cut ? cut->first : "none";
    if (cut) {
        const double done = cut->second;
        counters_.powerCutDone = done;
        switch (underway_.kind) {
        case Underway::Kind::Program: leaveProgramPartial(done, seed); break;
        case Underway::Kind::Erase: leaveErasePartial(done, seed); break;
        case Underway::Kind::StatusWrite:
            // The register's cells take the new value at once or not at all.
            if (draw(seed, kStatusStream, 0, 0) >= done) {
                setNonVolatileStatus(underway_.statusBefore);
                setSecondRegister(underway_.secondBefore);
            }
            break;
        case Underway::Kind::None: break;
        }
    }
    underway_ = Underway{};
    live_ = Live{};
}

void Flash::leaveProgramPartial(double done, std::uint64_t seed) {
    const std::uint32_t length = static_cast<std::uint32_t>(underway_.before.size());
    std::vector<std::uint8_t> meant(length);
    store(underway_.start, meant.data(), length);
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t address = underway_.start + i;
        std::uint8_t result = underway_.before[i];
        const std::uint8_t cleared = static_cast<std::uint8_t>(underway_.before[i] & ~meant[i]);
        for (int bit = 0; bit < kBitsPerByte; ++bit) {
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << bit);
            if ((cleared & mask) != 0 && draw(seed, kProgramStream, address, bit) < done) result &= ~mask;
        }
        meant[i] = result;
    }
    load(underway_.start, meant.data(), length);
    recordChange(underway_.start, length);
}

void Flash::leaveErasePartial(double done, std::uint64_t seed) {
    const std::uint32_t length = static_cast<std::uint32_t>(underway_.before.size());
    std::vector<std::uint8_t> left(underway_.before);
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint8_t zeros = static_cast<std::uint8_t>(~left[i]);
        if (zeros == 0) continue;
        const std::uint32_t address = underway_.start + i;
        std::uint8_t weak = 0;
        for (int bit = 0; bit < kBitsPerByte; ++bit) {
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << bit);
            if ((zeros & mask) == 0) continue;
            const double u = draw(seed, kEraseStream, address, bit);
            if (u < done) {
                left[i] |= mask;  // erased
            } else if (u < done + kWeakShare) {
                left[i] |= mask;  // stored erased, read at random
                weak |= mask;
            }
        }
        if (weak != 0) {
            weak_[address] |= weak;
            weakDirty_ = true;
        }
    }
    load(underway_.start, left.data(), length);
    recordChange(underway_.start, length);
}

void Flash::settleWeakBits(std::uint32_t start, std::uint32_t length, const std::uint8_t* program) {
    auto it = weak_.lower_bound(start);
    while (it != weak_.end() && it->first < start + length) {
        // A 0 programmed into a weak bit makes it solid; an erase takes them all.
        it->second = program != nullptr ? static_cast<std::uint8_t>(it->second & program[it->first - start]) : 0;
        weakDirty_ = true;
        it = it->second == 0 ? weak_.erase(it) : std::next(it);
    }
}

std::uint8_t Flash::weakRead(std::uint32_t address, std::uint8_t stored) const {
    if (weak_.empty()) return stored;
    const auto found = weak_.find(address);
    if (found == weak_.end()) return stored;
    const auto random = static_cast<std::uint8_t>(mix(++weakReads_ ^ address));
    return static_cast<std::uint8_t>((stored & ~found->second) | (random & found->second));
}

void Flash::setWeakBits(std::map<std::uint32_t, std::uint8_t> weak) {
    weak_ = std::move(weak);
    weakDirty_ = false;
}

}  // namespace vornasim
