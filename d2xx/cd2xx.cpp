#include "d2xx/cd2xx.h"

#include <cstring>

#include "d2xx/library.h"

cd2xx::cd2xx() = default;

cd2xx::~cd2xx() {
    closeDevice();
}

void cd2xx::logMessage(const wxString&) {}

std::uint32_t cd2xx::loadD2xxLibrary() {
    return loadD2xxLibraryFrom(d2xx::kD2xxLibraryName);
}

std::uint32_t cd2xx::loadD2xxLibraryFrom(const char* fileName) {
    libraryHandle = d2xx::openLibrary(fileName);
    if (libraryHandle == nullptr) {
        logMessage(wxString("Error : Unable to load ") + fileName + "..");
        return kStatusLibraryNotFound;
    }
    return resolveEntryPoints();
}

std::uint32_t cd2xx::resolveEntryPoints() {
    // The first missing entry ends the loading; later slots stay null.
#define VORNA_D2XX_RESOLVE(name, params)                                                   \
    name = reinterpret_cast<name##_fn>(d2xx::findSymbol(libraryHandle, #name));            \
    if (name == nullptr) {                                                                 \
        /* Users know this failure by its historical lower-case "m" spelling. */           \
        const char* shown = std::strcmp(#name, "FT_SetBitMode") == 0 ? "FT_SetBitmode" : #name; \
        logMessage(wxString("Error : Could not get proc address for ") + shown + "..");    \
        return kStatusEntryNotResolved;                                                    \
    }
    VORNA_D2XX_ENTRY_POINTS(VORNA_D2XX_RESOLVE)
#undef VORNA_D2XX_RESOLVE
    return 0;
}

FT_STATUS cd2xx::entryMissing(const char* name) {
    logMessage(wxString("Error : ") + name + " is not available, the D2XX library is not loaded..");
    return kStatusEntryMissing;
}
