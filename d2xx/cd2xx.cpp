#include "d2xx/cd2xx.h"

#include <cstdlib>
#include <cstring>

#include "d2xx/library.h"

cd2xx::cd2xx() = default;

cd2xx::~cd2xx() {
    closeDevice();
}

std::uint32_t cd2xx::loadD2xxLibrary() {
    // A library named by the user is the only one tried.
    const std::string chosen = chosenFile.empty() ? d2xx::chosenLibrary(kLibraryVariable) : chosenFile;
    if (!chosen.empty()) return loadD2xxLibraryFrom(chosen.c_str());
    // FTDI's, where the system has it; else ours over libftdi1, installed with us.
    wholeLibrary = false;
    libraryHandle = d2xx::openLibrary(d2xx::kD2xxLibraryName);
    for (const std::string& bundled : d2xx::bundledLibraries()) {
        if (libraryHandle == nullptr) libraryHandle = d2xx::openLibrary(bundled.c_str());
    }
    if (libraryHandle == nullptr) {
        libraryNotFound(d2xx::kD2xxLibraryName);
        logMessage(wxString("Error : ") + d2xx::kInstallHint + "..");
        return kStatusLibraryNotFound;
    }
    return resolveEntryPoints();
}

std::string cd2xx::libraryFile() const { return d2xx::fileOf(reinterpret_cast<void*>(FT_Open)); }

std::uint32_t cd2xx::loadD2xxLibraryFrom(const char* fileName) {
    wholeLibrary = false;
    libraryHandle = d2xx::openLibrary(fileName);
    if (libraryHandle == nullptr) {
        libraryNotFound(fileName);
        return kStatusLibraryNotFound;
    }
    return resolveEntryPoints();
}

void cd2xx::libraryNotFound(const char* fileName) {
    logMessage(wxString("Error : Unable to load ") + fileName + "..");
}

std::uint32_t cd2xx::resolveEntryPoints() {
    wholeLibrary = false;
    // The first missing entry ends the loading, and the library is not used at all.
#define VORNA_D2XX_RESOLVE(name, params)                                                   \
    name = reinterpret_cast<name##_fn>(d2xx::findSymbol(libraryHandle, #name));            \
    if (name == nullptr) {                                                                 \
        /* Users know this failure by its historical lower-case "m" spelling. */           \
        const char* shown = std::strcmp(#name, "FT_SetBitMode") == 0 ? "FT_SetBitmode" : #name; \
        logMessage(wxString("Error : Could not get proc address for ") + shown + "..");    \
        forgetEntryPoints();                                                               \
        return kStatusEntryNotResolved;                                                    \
    }
    VORNA_D2XX_ENTRY_POINTS(VORNA_D2XX_RESOLVE)
#undef VORNA_D2XX_RESOLVE
    wholeLibrary = true;
    return 0;
}

void cd2xx::forgetEntryPoints() {
#define VORNA_D2XX_FORGET(name, params) name = nullptr;
    VORNA_D2XX_ENTRY_POINTS(VORNA_D2XX_FORGET)
#undef VORNA_D2XX_FORGET
}

FT_STATUS cd2xx::entryMissing(const char* name) {
    logMessage(wxString("Error : ") + name + " is not available, the D2XX library is not loaded..");
    return kStatusEntryMissing;
}
