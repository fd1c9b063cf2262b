// What the emulated module exports: the D2XX entry points, declared from our own
// table so that a definition with another signature fails to compile, and the
// vornaSim control functions for tests.
#pragma once

#include "d2xx/ftd2xx_api.h"

#ifdef _WIN32
#define VORNA_SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define VORNA_SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#define VORNA_SIM_DECLARE_ENTRY(name, params) VORNA_SIM_EXPORT FT_STATUS FT_API name params;
VORNA_D2XX_ENTRY_POINTS(VORNA_SIM_DECLARE_ENTRY)
#undef VORNA_SIM_DECLARE_ENTRY

// Closes every open channel (flash files are written back, no stats or trace line),
// re-reads the environment and starts again from a fresh state.
VORNA_SIM_EXPORT void vornaSimReset(void);

// The virtual time since the last reset (or first use), in seconds.
VORNA_SIM_EXPORT double vornaSimVirtualSeconds(void);

// The flash of channel `index` as stored, read or written straight, as through a
// test clip on the chip: no SPI, no faults, no trace. 0 on success, -1 when there
// is no such channel or the range passes the end of the flash.
VORNA_SIM_EXPORT int vornaSimFlashPeek(unsigned index, unsigned address, unsigned char* out, unsigned n);
VORNA_SIM_EXPORT int vornaSimFlashPoke(unsigned index, unsigned address, const unsigned char* data, unsigned n);
