// Loading a dynamic library by name and resolving its symbols, per platform.
#pragma once

namespace d2xx {

using LibraryHandle = void*;

// The D2XX library's file name on this platform, as the system's loader finds it.
extern const char* const kD2xxLibraryName;

// Loads a library through the system loader's own search (never the current
// directory unless the name holds a path). Null on failure.
LibraryHandle openLibrary(const char* fileName);

// Address of an exported symbol, or null.
void* findSymbol(LibraryHandle library, const char* name);

}  // namespace d2xx
