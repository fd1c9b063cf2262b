#include "d2xx/library.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <climits>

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

std::string fileOf(void*) { return {}; }

std::vector<std::string> bundledLibraries() { return {}; }

#else

const char* const kD2xxLibraryName = "libftd2xx.so";

LibraryHandle openLibrary(const char* fileName) {
    return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(LibraryHandle library, const char* name) {
    return dlsym(library, name);
}

std::string fileOf(void* symbol) {
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
    char resolved[PATH_MAX];
    return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

std::vector<std::string> bundledLibraries() {
    char executable[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (n <= 0) return {};
    const std::string path(executable, static_cast<std::size_t>(n));
    const std::string folder = path.substr(0, path.rfind('/'));
    return {folder + "/../lib/vornaflash/" + kD2xxLibraryName, folder + "/../d2xx_ftdi/" + kD2xxLibraryName};
}

#endif

}  // namespace d2xx
