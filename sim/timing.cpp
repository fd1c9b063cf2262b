#include "sim/timing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace vornasim {
namespace {

// Spread model: most operations scatter narrowly around the typical time (a
// log-normal with this spread, median at the typical time); a few are slow,
// anywhere up to the maximum, as a worn or hot part's are.
constexpr double kLogSpread = 0.15;
constexpr double kSlowShare = 0.005;
constexpr double kFastestShare = 0.6;  // no operation beats 60 % of the typical time
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

std::uint64_t mix(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double unit(std::uint64_t bits) { return (static_cast<double>(bits >> 11) + 0.5) / 9007199254740992.0; }

std::optional<Timing> Timing::parse(const std::string& text) {
    if (text == "typical") return Timing(Model::Typical, 0);
    if (text == "max") return Timing(Model::Maximum, 0);
    const std::string scaled = "scaled:";
    if (text.rfind(scaled, 0) == 0) {
        char* end = nullptr;
        const double factor = std::strtod(text.c_str() + scaled.size(), &end);
        if (*end != '\0' || !(factor > 0) || !std::isfinite(factor)) return std::nullopt;
        return Timing(Model::Scaled, 0, factor);
    }
    const std::string prefix = "spread:";
    if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size()) return std::nullopt;
    const std::string digits = text.substr(prefix.size());
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(digits.c_str(), &end, 10);
    if (*end != '\0' || digits[0] == '-') return std::nullopt;
    return Timing(Model::Spread, seed);
}

Timing Timing::forModule(std::size_t module) const {
    Timing own = *this;
    if (module != 0) own.seed_ ^= mix(module);
    return own;
}

Picos Timing::duration(const BusyTimes& times, std::uint8_t opcode, std::uint32_t address) const {
    if (model_ == Model::Typical) return times.typical;
    if (model_ == Model::Maximum) return times.maximum;
    if (model_ == Model::Scaled) return static_cast<Picos>(static_cast<double>(times.typical) * scale_);
    const std::uint64_t key = mix(seed_ ^ mix((std::uint64_t{opcode} << 32) | address));
    const double u1 = unit(mix(key));
    const double u2 = unit(mix(key + 1));
    const double u3 = unit(mix(key + 2));
    const double typical = static_cast<double>(times.typical);
    const double maximum = static_cast<double>(times.maximum);
    double picos = 0;
    if (u1 < kSlowShare) {
        picos = typical + u2 * (maximum - typical);
    } else {
        const double normal = std::sqrt(-2 * std::log(u2)) * std::cos(kTwoPi * u3);  // Box-Muller
        picos = typical * std::exp(kLogSpread * normal);
    }
    return static_cast<Picos>(std::clamp(picos, kFastestShare * typical, maximum));
}

}  // namespace vornasim
