# Cross-compiling for 64-bit Windows with mingw-w64 (Debian's -posix compilers) against the real
# Windows headers. Used by scripts/checks/windows-cross.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VLM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VLM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VLM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VLM_MINGW_PREFIX}-windres)

# Only the target's own headers and libraries; host programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VLM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The header-only libraries come from a folder of links to them: never -I/usr/include, which
# would bring in the host's C library headers.
set(VLM_WINDOWS_HEADER_LINKS ${CMAKE_CURRENT_LIST_DIR}/windows/include)
set(VLM_WINDOWS_FLAGS
    "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DUNICODE -D_UNICODE \
-DFMT_HEADER_ONLY -Wa,-mbig-obj -isystem ${VLM_WINDOWS_HEADER_LINKS}")
set(CMAKE_C_FLAGS_INIT "${VLM_WINDOWS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${VLM_WINDOWS_FLAGS}")
# Static: otherwise the program needs the mingw runtime DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Package descriptions for those header-only libraries and for GoogleTest built from source.
set(CMAKE_FIND_PACKAGE_PREFER_CONFIG TRUE)
set(Boost_DIR ${CMAKE_CURRENT_LIST_DIR}/windows/packages/Boost CACHE PATH "")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/windows/packages/nlohmann_json CACHE PATH "")
set(GTest_DIR ${CMAKE_CURRENT_LIST_DIR}/windows/packages/GTest CACHE PATH "")

# CTest runs the Windows programs under Wine (scripts/checks/wine sets up the prefix).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/windows/wine-run)
