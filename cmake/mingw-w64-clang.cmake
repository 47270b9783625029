# Cross build for Windows x64: clang and lld on MinGW-w64's headers, import libraries and
# libstdc++ (posix threads model). clang writes CodeView and lld a PDB beside each image, which
# Windows debuggers read; GCC can only write DWARF.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTREL_MINGW_PREFIX x86_64-w64-mingw32)
set(KESTREL_MINGW_CLANG ON)

find_program(CMAKE_C_COMPILER NAMES clang-14 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++-14 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KESTREL_MINGW_PREFIX}-windres REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${KESTREL_MINGW_PREFIX})
set(CMAKE_CXX_COMPILER_TARGET ${KESTREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH /usr/${KESTREL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages (kestrel's own, for one) may also come from CMAKE_PREFIX_PATH outside the MinGW root.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Debian keeps MinGW's GCC runtime in a folder named "<major>-posix", which clang does not take
# for a GCC version: it is named here.
file(GLOB KESTREL_MINGW_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${KESTREL_MINGW_PREFIX}/*-posix)
list(SORT KESTREL_MINGW_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET KESTREL_MINGW_GCC_DIRS 0 KESTREL_MINGW_GCC_DIR)
if(NOT IS_DIRECTORY "${KESTREL_MINGW_GCC_DIR}/include/c++")
  message(FATAL_ERROR "MinGW-w64's posix libstdc++ not found under /usr/lib/gcc/${KESTREL_MINGW_PREFIX}")
endif()
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
  ${KESTREL_MINGW_GCC_DIR}/include/c++
  ${KESTREL_MINGW_GCC_DIR}/include/c++/${KESTREL_MINGW_PREFIX}
  ${KESTREL_MINGW_GCC_DIR}/include/c++/backward)

# CodeView in every object; kestrel_windows_image (cmake/kestrel.cmake) has lld write
# <image>.pdb for what we ship and strips the DWARF that the static C++ runtime brings along.
set(CMAKE_C_FLAGS_INIT "-g -gcodeview")
set(CMAKE_CXX_FLAGS_INIT "-g -gcodeview")
# Ship with Windows system DLLs only: the C++ runtime and winpthread go in statically. GCC's
# driver names winpthread for its posix runtime; clang's does not, so it is named here.
set(kestrel_link "-fuse-ld=lld -L${KESTREL_MINGW_GCC_DIR} -lpthread")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${kestrel_link} -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${kestrel_link} -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${kestrel_link} -static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
