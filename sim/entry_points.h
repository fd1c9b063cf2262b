// The D2XX entry points as an enumeration, so faults and the trace can name them.
#pragma once

#include <optional>
#include <string_view>

#include "d2xx/ftd2xx_api.h"

namespace vornasim {

enum class EntryPoint : int {
#define VORNA_SIM_ENUMERATOR(name, params) name,
    VORNA_D2XX_ENTRY_POINTS(VORNA_SIM_ENUMERATOR)
#undef VORNA_SIM_ENUMERATOR
};

constexpr int kEntryPointCount = kD2xxEntryPointCount;

const char* entryPointName(EntryPoint entry);
std::optional<EntryPoint> entryPointByName(std::string_view name);

}  // namespace vornasim
