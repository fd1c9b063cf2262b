/*
 * Finds and loads a shared library, looks up its symbols and tells which file a symbol came from,
 * with one implementation for Windows and one for systems with dlopen. File names pass between
 * these functions as narrow strings, UTF-8 on Windows, and are widened only at the system calls.
 * Failures come back as null or empty values, not as exceptions of their own.
 */
#include "d2xx/library.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <wx/string.h>

#include <climits>
#include <cstdlib>

namespace d2xx {

#ifdef _WIN32

const char* const kD2xxLibraryName = "Ftd2xx.dll";
const char* const kInstallHint = "Install FTDI's D2XX driver (it puts Ftd2xx.dll into the system folder)";

std::string chosenLibrary(const char* variable) {
    // Read as wide text, because the narrow environment would lose characters outside the ANSI
    // code page.
    const wchar_t* value = _wgetenv(wxString(variable).wc_str());
    return value == nullptr ? std::string() : std::string(wxString(value).utf8_str());
}

LibraryHandle openLibrary(const char* fileName) {
    const std::wstring wide = wxString::FromUTF8(fileName).ToStdWstring();
    // The safe search order: the program's folder and the system folders, never the
    // current directory or PATH. FTDI's driver installs Ftd2xx.dll into System32.
    // A full path also lets the DLL's own folder serve its dependencies.
    const bool hasPath = wide.find_first_of(L"\\/") != std::wstring::npos;
    return LoadLibraryExW(wide.c_str(), nullptr,
                          LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | (hasPath ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR : 0));
}

void* findSymbol(LibraryHandle library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string fileOf(void* symbol) {
    HMODULE module = nullptr;
    // The address flag makes the call take the symbol as a location inside a module, not as a
    // name. The reference count stays as it was, so there is nothing to release.
    if (symbol == nullptr ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(symbol), &module)) {
        return {};
    }
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return std::string(wxString(path, n).utf8_str());
}

// The program's own folder is in the safe search order already.
std::vector<std::string> bundledLibraries() { return {}; }

#else

const char* const kD2xxLibraryName = "libftd2xx.so";
const char* const kInstallHint =
    "Install FTDI's D2XX driver, or Debian's libftdi1 for the D2XX library that comes with this program";

std::string chosenLibrary(const char* variable) {
    const char* value = std::getenv(variable);
    return value == nullptr ? std::string() : value;
}

LibraryHandle openLibrary(const char* fileName) {
    // RTLD_NOW makes a library with unresolved functions fail here, not at a later call;
    // RTLD_LOCAL keeps its symbols from satisfying other libraries.
    return dlopen(fileName, RTLD_NOW | RTLD_LOCAL);
}

void* findSymbol(LibraryHandle library, const char* name) {
    return dlsym(library, name);
}

std::string fileOf(void* symbol) {
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return {};
    char resolved[PATH_MAX];
    // Follows symbolic links to the real file; if that fails, the loader's own name is returned.
    return realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
}

std::vector<std::string> bundledLibraries() {
    char executable[PATH_MAX];
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (n <= 0) return {};
    const std::string path(executable, static_cast<std::size_t>(n));
    const std::string folder = path.substr(0, path.rfind('/'));
    return {folder + "/../" VORNA_PRIVATE_LIBRARY_DIR "/" + kD2xxLibraryName, folder + "/../d2xx_ftdi/" + kD2xxLibraryName};
}

#endif

}  // namespace d2xx
