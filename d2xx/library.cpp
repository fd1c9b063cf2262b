#include "d2xx/library.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <climits>
#include <cstdlib>
#include <cwchar>

namespace d2xx {

#ifdef _WIN32

const char* const kD2xxLibraryName = "Ftd2xx.dll";
const char* const kInstallHint = "Install FTDI's D2XX driver (it puts Ftd2xx.dll into the system folder)";

namespace {

std::string utf8Of(const wchar_t* wide, int length) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

}  // namespace

std::string chosenLibrary(const char* variable) {
    const std::string name(variable);
    const wchar_t* value = _wgetenv(std::wstring(name.begin(), name.end()).c_str());
    return value == nullptr ? std::string() : utf8Of(value, static_cast<int>(wcslen(value)));
}

LibraryHandle openLibrary(const char* fileName) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, fileName, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, fileName, -1, wide.data(), n);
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
    if (symbol == nullptr ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(symbol), &module)) {
        return {};
    }
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return utf8Of(path, static_cast<int>(n));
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
