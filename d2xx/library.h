// Loading a dynamic library by name and resolving its symbols, per platform.
#pragma once

#include <string>
#include <vector>

namespace d2xx {

using LibraryHandle = void*;

// The D2XX library's file name on this platform, as the system's loader finds it.
extern const char* const kD2xxLibraryName;
// What to install when it is missing.
extern const char* const kInstallHint;

// The library the user named in the environment variable, or empty. UTF-8 on Windows.
std::string chosenLibrary(const char* variable);

// Loads a library through the system loader's own search (never the current
// directory unless the name holds a path). Null on failure.
LibraryHandle openLibrary(const char* fileName);

// Address of an exported symbol, or null.
void* findSymbol(LibraryHandle library, const char* name);

// The file a loaded symbol comes from, or empty.
std::string fileOf(void* symbol);

// Where a D2XX library installed with this program lives, found from the
// executable's own location, never from the current directory: the installed
// layout first, then the build tree's.
std::vector<std::string> bundledLibraries();

}  // namespace d2xx
