// Opening a listed module's channel A as an SPI master, the window's way or a strict
// one; each says its failures in its own lines.
#pragma once

#include <wx/string.h>

#include <functional>

#include "engine/device_list.h"
#include "engine/module.h"

using LogLine = std::function<void(const wxString&)>;

// The window's way: every step tried whatever failed before it, each failure said.
FT_STATUS openListedModule(Module& module, const DeviceList& listed, int position, const LogLine& log);
// A run's strict way: one line for a module that cannot be opened or set up, not one
// per later stage.
FT_STATUS connectListedModule(Module& module, const DeviceList& listed, int position, const LogLine& log);
