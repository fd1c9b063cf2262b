// One use of a listed module outside a Program run (info, read, verify, protect):
// opened as an SPI master where it was listed, its serial checked, its control line
// high so the FPGA keeps off the flash, and released whatever happens: a command left
// half sent dropped, chip select high, control line low, channel closed.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/vornaconfig.h"

// Why a module could not be taken for a use.
struct OpenFailure {
    enum class Stage {
        NotListed,  // no module at that position in the last list
        Open,       // its channel could not be opened (or another module sits there)
        SetUp,      // it opened, but not as an SPI master
    };
    Stage stage = Stage::Open;
    FT_STATUS status = FT_OK;
};

class ModuleUse {
public:
    ModuleUse(vornaConfig& programmer, int position);
    ~ModuleUse();
    ModuleUse(const ModuleUse&) = delete;
    ModuleUse& operator=(const ModuleUse&) = delete;

    // Whether the module is open; else why not goes to `failure`, and nothing stays open.
    bool opened(std::optional<OpenFailure>& failure) const {
        failure = notOpened;
        return !notOpened;
    }
    // Releases the module now; the flash's reads are done.
    void release();
    // For a step that releases the module itself (vornaConfig::verifyOpenModule).
    vornaConfig& handOver() {
        open = false;
        return programmer;
    }

private:
    vornaConfig& programmer;
    std::optional<OpenFailure> notOpened;
    bool open = false;
};
