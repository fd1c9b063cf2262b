# Cross-compiling for 64-bit Windows with Debian's mingw-w64: the posix-threads
# compilers (std::thread), static runtimes, wxMSW from scripts/windows-wx, and wine
# to run what was built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VORNA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORNA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORNA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${VORNA_MINGW}-windres)

set(VORNA_WX_PREFIX "" CACHE PATH "The wxMSW installation scripts/windows-wx made")
set(wxWidgets_CONFIG_EXECUTABLE ${VORNA_WX_PREFIX}/bin/wx-config CACHE FILEPATH "")
# FindwxWidgets checks every library wx-config names with find_library.
set(CMAKE_FIND_ROOT_PATH /usr/${VORNA_MINGW} ${VORNA_WX_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs beyond the system's and the D2XX library.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
# wine through a wrapper that starts again a process wine ended before it ran.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
