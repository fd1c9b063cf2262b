// Reading the emulator's settings from the environment.
#pragma once

#include <optional>
#include <string>

namespace vornasim {

// The variable's value, or nothing when it is unset.
std::optional<std::string> environment(const char* name);

// The variable's value when it is set and not empty.
std::optional<std::string> nonEmptyEnvironment(const char* name);

}  // namespace vornasim
