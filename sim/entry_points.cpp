/*
 * Translates entry points to names and back. The names expand from the same table as the
 * enumeration, so a value is its own index; the search needs an exact match.
 */
#include "sim/entry_points.h"

#include <array>

namespace vornasim {
namespace {

constexpr std::array<const char*, kEntryPointCount> kNames = {
#define VORNA_SIM_NAME(name, params) #name,
    VORNA_D2XX_ENTRY_POINTS(VORNA_SIM_NAME)
#undef VORNA_SIM_NAME
};

}  // namespace

const char* entryPointName(EntryPoint entry) { return kNames[static_cast<int>(entry)]; }

std::optional<EntryPoint> entryPointByName(std::string_view name) {
    for (int i = 0; i < kEntryPointCount; ++i) {
        if (name == kNames[i]) return static_cast<EntryPoint>(i);
    }
    return std::nullopt;
}

}  // namespace vornasim
