// How long the flash stays busy: VORNA_SIM_TIMING picks the datasheet's typical
// times, its maximum ones, or a repeatable spread between the two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sim/clock.h"

namespace vornasim {

// One kind of busy operation, with the datasheet's typical and maximum times.
struct BusyTimes {
    Picos typical;
    Picos maximum;
};

constexpr BusyTimes kPageProgramTimes{microseconds(500), milliseconds(5)};
constexpr BusyTimes kSectorEraseTimes{milliseconds(700), milliseconds(3'000)};
constexpr BusyTimes kSubsectorEraseTimes{milliseconds(250), milliseconds(800)};
constexpr BusyTimes kChipEraseTimes{milliseconds(170'000), milliseconds(250'000)};
constexpr BusyTimes kStatusWriteTimes{microseconds(1'300), milliseconds(8)};

class Timing {
public:
    enum class Model { Typical, Maximum, Spread, Scaled };

    Timing() = default;
    Timing(Model model, std::uint64_t seed, double scale = 1) : model_(model), seed_(seed), scale_(scale) {}
    // "typical", "max", "spread:SEED" or "scaled:FACTOR"; nothing for anything else.
    static std::optional<Timing> parse(const std::string& text);

    // The busy time of one operation. Under the spread model the same operation
    // (opcode and address) always takes the same time for a given seed.
    Picos duration(const BusyTimes& times, std::uint8_t opcode, std::uint32_t address) const;

private:
    Model model_ = Model::Typical;
    std::uint64_t seed_ = 0;
    double scale_ = 1;
};

}  // namespace vornasim
