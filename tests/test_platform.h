// What the tests need from the system, on Linux and on Windows (under wine): the
// environment, the process id, and the D2XX library as the loader sees it.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <process.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <string>

namespace test_platform {

#ifdef _WIN32
constexpr const char* kD2xxName = "Ftd2xx.dll";

inline void setVariable(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
inline void unsetVariable(const char* name) { _putenv_s(name, ""); }
inline int processId() { return _getpid(); }

// The D2XX library already loaded in this process, or null.
inline void* loadedD2xx() { return reinterpret_cast<void*>(GetModuleHandleW(L"ftd2xx.dll")); }
inline void* symbolOf(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
// Whether the program's own search would find one.
inline bool d2xxReachable() {
    HMODULE found = LoadLibraryExW(L"Ftd2xx.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (found != nullptr) FreeLibrary(found);
    return found != nullptr;
}
#else
constexpr const char* kD2xxName = "libftd2xx.so";

inline void setVariable(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
inline void unsetVariable(const char* name) { unsetenv(name); }
inline int processId() { return static_cast<int>(::getpid()); }

inline void* loadedD2xx() { return dlopen("libftd2xx.so", RTLD_NOW | RTLD_NOLOAD); }
inline void* symbolOf(void* library, const char* name) { return dlsym(library, name); }
inline bool d2xxReachable() {
    void* found = dlopen("libftd2xx.so", RTLD_NOW);
    if (found != nullptr) dlclose(found);
    return found != nullptr;
}
#endif

// An emulator left loaded by an earlier test in this process starts afresh.
inline void resetEmulator() {
    if (void* sim = loadedD2xx()) {
        if (auto reset = reinterpret_cast<void (*)()>(symbolOf(sim, "vornaSimReset"))) reset();
    }
}

}  // namespace test_platform
