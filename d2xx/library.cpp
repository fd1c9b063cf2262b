#include "d2xx/library.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <dlfcn.h>
#endif

namespace d2xx {

#ifdef _WIN32

const char* const kD2xxLibraryName = "Ftd2xx.dll";

LibraryHandle openLibrary(const char* fileName) {
    const std::string narrow(fileName);
    const std::wstring wide(narrow.begin(), narrow.end());
    // The safe search order: application folder and system folders, not the
    // current directory.
    return LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

void* findSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

#else

const char* const kD2xxLibraryName = "libftd2xx.so";

LibraryHandle openLibrary(const char* fileName) {
    return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(LibraryHandle library, const char* name) {
    return dlsym(library, name);
}

#endif

}  // namespace d2xx
