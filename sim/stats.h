// The statistics line (VORNA_SIM_STATS) appended at each FT_Close.
#pragma once

#include <cstddef>
#include <string>

#include "sim/flash.h"
#include "sim/port.h"

namespace vornasim {

struct ChannelStats {
    std::size_t index;
    double virtualSeconds;
    const PortCounters& port;
    const FlashCounters& flash;
};

// One JSON object, without the line end.
std::string statsJson(const ChannelStats& stats);
void appendLine(const std::string& path, const std::string& line);

}  // namespace vornasim
