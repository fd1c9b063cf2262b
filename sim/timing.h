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

// Micron N25Q128A, table 38.
constexpr PartTimes kN25Q128Times{{microseconds(500), milliseconds(5)},
                                  {milliseconds(700), milliseconds(3'000)},
                                  {milliseconds(250), milliseconds(800)},
                                  {milliseconds(170'000), milliseconds(250'000)},
                                  {microseconds(1'300), milliseconds(8)}};
// Micron MT25QL128: the typical times its SFDP table gives, with its maximum factors
// (24 for a page program, 10 for an erase); the status write as the N25Q128A's.
constexpr PartTimes kMT25QL128Times{{microseconds(120), microseconds(2'880)},
                                    {milliseconds(208), milliseconds(2'080)},
                                    {milliseconds(48), milliseconds(480)},
                                    {milliseconds(40'000), milliseconds(400'000)},
                                    {microseconds(1'300), milliseconds(8)}};
// Micron MT25QL256: the MT25QL128's times, the bulk erase taking twice as long.
constexpr PartTimes kMT25QL256Times{{microseconds(120), microseconds(2'880)},
                                    {milliseconds(208), milliseconds(2'080)},
                                    {milliseconds(48), milliseconds(480)},
                                    {milliseconds(80'000), milliseconds(800'000)},
                                    {microseconds(1'300), milliseconds(8)}};
// Infineon S25FL128S (64 KiB sectors), 001-98283: typical times from its CFI table,
// maximum ones from its AC table; the register write's maximum stands for both, and a
// 4 KiB parameter sector erase is taken to last as long as a 64 KiB one.
constexpr PartTimes kS25FL128STimes{{microseconds(256), microseconds(750)},
                                    {milliseconds(256), milliseconds(650)},
                                    {milliseconds(256), milliseconds(650)},
                                    {milliseconds(33'000), milliseconds(165'000)},
                                    {milliseconds(200), milliseconds(200)}};
// The S25FL128S of uniform 256 KiB sectors: a sector erase of 520 ms typical, 2600 ms
// at most; it has no 4 KiB erase, whose time is never used.
constexpr PartTimes kS25FL128S256KiBTimes{{microseconds(256), microseconds(750)},
                                          {milliseconds(520), milliseconds(2'600)},
                                          {milliseconds(520), milliseconds(2'600)},
                                          {milliseconds(33'000), milliseconds(165'000)},
                                          {milliseconds(200), milliseconds(200)}};
// Winbond W25Q128JV rev D, section 9.6.
constexpr PartTimes kW25Q128JVTimes{{microseconds(700), milliseconds(3)},
                                    {milliseconds(150), milliseconds(2'000)},
                                    {milliseconds(45), milliseconds(400)},
                                    {milliseconds(40'000), milliseconds(200'000)},
                                    {milliseconds(10), milliseconds(15)}};
// Winbond W25Q256JV, its AC table; its 4 KiB erase taken as the W25Q128JV's.
constexpr PartTimes kW25Q256JVTimes{{microseconds(400), milliseconds(3)},
                                    {milliseconds(150), milliseconds(2'000)},
                                    {milliseconds(45), milliseconds(400)},
                                    {milliseconds(80'000), milliseconds(400'000)},
                                    {milliseconds(10), milliseconds(15)}};
// Macronix MX25L12835F, PM1795 rev 1.1, AC table: no typical status write time is
// given, so its maximum stands for both.
constexpr PartTimes kMX25L12835FTimes{{microseconds(600), milliseconds(3)},
                                      {milliseconds(340), milliseconds(2'000)},
                                      {milliseconds(43), milliseconds(200)},
                                      {milliseconds(72'000), milliseconds(160'000)},
                                      {milliseconds(40), milliseconds(40)}};

// SplitMix64: a repeatable stream of well-mixed numbers from one seed.
std::uint64_t mix(std::uint64_t x);
// A uniform number in (0, 1) from well-mixed bits.
double unit(std::uint64_t bits);

class Timing {
public:
    enum class Model { Typical, Maximum, Spread, Scaled };

    Timing() = default;
    Timing(Model model, std::uint64_t seed, double scale = 1) : model_(model), seed_(seed), scale_(scale) {}
    // "typical", "max", "spread:SEED" or "scaled:FACTOR"; nothing for anything else.
    static std::optional<Timing> parse(const std::string& text);
    // The model of one module: under the spread model each module draws its own times
    // (the first module, number 0, those of the seed itself), as two chips differ.
    Timing forModule(std::size_t module) const;

    // The busy time of one operation. Under the spread model the same operation
    // (opcode and address) always takes the same time for a given seed.
    Picos duration(const BusyTimes& times, std::uint8_t opcode, std::uint32_t address) const;

private:
    Model model_ = Model::Typical;
    std::uint64_t seed_ = 0;
    double scale_ = 1;
};

}  // namespace vornasim
