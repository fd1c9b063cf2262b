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

// A part's busy times, from its datasheet.
struct PartTimes {
    BusyTimes pageProgram;
    BusyTimes sectorErase;     // 64 KiB
    BusyTimes subsectorErase;  // 4 KiB
    BusyTimes chipErase;
    BusyTimes statusWrite;
};

// Micron N25Q128A, table 38 (the MT25QL128 is taken to keep them).
constexpr PartTimes kN25Q128Times{{microseconds(500), milliseconds(5)},
                                  {milliseconds(700), milliseconds(3'000)},
                                  {milliseconds(250), milliseconds(800)},
                                  {milliseconds(170'000), milliseconds(250'000)},
                                  {microseconds(1'300), milliseconds(8)}};
// Winbond W25Q128JV rev D, section 9.6.
constexpr PartTimes kW25Q128JVTimes{{microseconds(700), milliseconds(3)},
                                    {milliseconds(150), milliseconds(2'000)},
                                    {milliseconds(45), milliseconds(400)},
                                    {milliseconds(40'000), milliseconds(200'000)},
                                    {milliseconds(10), milliseconds(15)}};
// Macronix MX25L12835F, PM1795 rev 1.1, AC table: no typical status write time is
// given, so its maximum stands for both.
constexpr PartTimes kMX25L12835FTimes{{microseconds(600), milliseconds(3)},
                                      {milliseconds(340), milliseconds(2'000)},
                                      {milliseconds(43), milliseconds(200)},
                                      {milliseconds(72'000), milliseconds(160'000)},
                                      {milliseconds(40), milliseconds(40)}};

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
