# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread
# model, so std::thread and std::mutex work), running the test programs under
# wine64. The dependencies come from cmake/windows/deps.sh; their prefix is
# LUMO_WINDOWS_DEPS (a cache variable or the environment variable of that
# name), and the default is the one deps.sh builds for the pinned versions.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(lumo_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${lumo_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${lumo_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${lumo_mingw}-windres)
set(CMAKE_AR /usr/bin/${lumo_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${lumo_mingw}-ranlib CACHE FILEPATH "")

if(NOT LUMO_WINDOWS_DEPS AND DEFINED ENV{LUMO_WINDOWS_DEPS})
  set(LUMO_WINDOWS_DEPS "$ENV{LUMO_WINDOWS_DEPS}")
endif()
if(NOT LUMO_WINDOWS_DEPS)
  execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/deps.sh --where
                  OUTPUT_VARIABLE LUMO_WINDOWS_DEPS
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# try_compile projects read the toolchain again without the cache.
set(ENV{LUMO_WINDOWS_DEPS} "${LUMO_WINDOWS_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${lumo_mingw} ${LUMO_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only the cross prefix, never the host's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${LUMO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh)

# Programs carry their C++ runtime and winpthreads, so they start without
# DLLs from the compiler's folder; lumo.dll links them statically too.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
