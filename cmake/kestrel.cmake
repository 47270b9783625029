# Build settings shared by every target of ours.

# Recorded source paths (trace lines, error details, debug information) are relative to the
# repository root.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")

# The Windows build's PDBs name every source file at one fixed root, KESTREL_PDB_SOURCE_ROOT
# followed by the file's path in the repository (C:\kestrel\src\source\user\exports.cpp), where
# a debugger can be pointed at a checkout. The same commit gives the same images and PDBs
# wherever it is checked out: the compile and link lines that clang and lld record in the
# CodeView data hold no absolute path of the checkout or of the build folder (cmake/relative-paths),
# and lld stamps the image with a hash of its content instead of the time (/Brepro).
set(KESTREL_PDB_SOURCE_ROOT "C:/kestrel/src" CACHE STRING "The folder that the PDBs name as the sources' root")
if(KESTREL_MINGW_CLANG)
  set(kestrel_relative ${PROJECT_SOURCE_DIR}/cmake/relative-paths ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  foreach(lang C CXX)
    set(CMAKE_${lang}_COMPILER_LAUNCHER ${kestrel_relative})
    set(CMAKE_${lang}_LINKER_LAUNCHER ${kestrel_relative})
  endforeach()
  add_compile_options(-fdebug-compilation-dir=. -fcoverage-compilation-dir=.)
endif()

if(KESTREL_SANITIZE)
  add_compile_options(-fsanitize=${KESTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTREL_SANITIZE})
endif()

function(kestrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A unit test binary of ours: GoogleTest, our warnings, registered with ctest.
# LABELS: "windows" marks tests that also run in the MinGW build under Wine.
function(kestrel_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WIN32 AND NOT "windows" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} kestrel_gtest_main)
  kestrel_warnings(${name})
  if(WIN32)
    set_property(GLOBAL APPEND PROPERTY KESTREL_WINE_TESTS "$<TARGET_FILE:${name}>")
  else()
    add_test(NAME ${name} COMMAND ${name})
    # Every test runs on a machine of its own process, whether or not the user has a simwin
    # server running; the shared-machine tests start servers of their own.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT SIMWIN_SERVER=off)
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
  endif()
endfunction()

# A Windows image we ship (kestrel.dll, kestrelctl.exe). Built by clang (cmake/mingw-w64-clang.cmake):
# lld writes <image>.pdb beside it, naming only the file in the image and the sources at
# KESTREL_PDB_SOURCE_ROOT, stamps it with a hash of its content, and the DWARF that the
# static C++ runtime brings along is stripped, so Windows debuggers read the PDB alone.
# ORDINAL_BASE: the export directory's base is set to the lowest ordinal (lld writes 0).
function(kestrel_windows_image target)
  cmake_parse_arguments(W "ORDINAL_BASE" "" "" ${ARGN})
  if(NOT KESTREL_MINGW_CLANG)
    return()
  endif()
  find_program(KESTREL_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  target_link_options(${target} PRIVATE "-Wl,--pdb=" "-Wl,--Xlink=-pdbaltpath:%_PDB%"
    "-Wl,--Xlink=-pdbsourcepath:${KESTREL_PDB_SOURCE_ROOT}" "-Wl,--Xlink=-Brepro")
  if(W_ORDINAL_BASE)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/pe_ordinal_base.py $<TARGET_FILE:${target}>
      VERBATIM)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${KESTREL_OBJCOPY} --strip-debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# Installs a target we ship (bin/ or lib/), in COMPONENT, optionally into an EXPORT set.
# Windows: the image and its PDB.
# Linux: stripped, its debug information in .debug/<file>.debug beside it (where gdb looks),
# linked to it by a GNU debug link.
function(kestrel_install_shipped target)
  cmake_parse_arguments(I "" "COMPONENT;EXPORT" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  set(export_args)
  if(I_EXPORT)
    set(export_args EXPORT ${I_EXPORT})
  endif()
  install(TARGETS ${target} ${export_args}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${I_COMPONENT}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${I_COMPONENT} NAMELINK_COMPONENT ${I_COMPONENT}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${I_COMPONENT})
  if(WIN32)
    if(KESTREL_MINGW_CLANG)
      install(FILES $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.pdb
        DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${I_COMPONENT})
    endif()
    return()
  endif()
  if(type STREQUAL "SHARED_LIBRARY")
    set(folder ${CMAKE_INSTALL_LIBDIR})
  else()
    set(folder ${CMAKE_INSTALL_BINDIR})
  endif()
  set(file $<TARGET_FILE_NAME:${target}>)
  install(CODE "
    set(image \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${folder}/${file}\")
    get_filename_component(folder \"\${image}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${folder}/.debug\")
    set(debug \"\${folder}/.debug/${file}.debug\")
    # Compressed as Debian's debug files are: a third of the size on disk, and gdb reads them.
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --only-keep-debug --compress-debug-sections=zlib
      \"$<TARGET_FILE:${target}>\" \"\${debug}\"
      COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-debug --strip-unneeded --remove-section=.gnu_debuglink
      \"\${image}\" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" \"--add-gnu-debuglink=\${debug}\" \"\${image}\" COMMAND_ERROR_IS_FATAL ANY)
    " COMPONENT ${I_COMPONENT})
endfunction()

# A version resource for a Windows image we ship: product, file and product version,
# DESCRIPTION, company and copyright, all from CMakeLists.txt (cmake/version.rc.in).
function(kestrel_version_resource target)
  cmake_parse_arguments(V "" "DESCRIPTION" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  enable_language(RC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(KESTREL_RC_TYPE VFT_DLL)
    set(KESTREL_RC_FILE ${target}.dll)
  else()
    set(KESTREL_RC_TYPE VFT_APP)
    set(KESTREL_RC_FILE ${target}.exe)
  endif()
  set(KESTREL_RC_NAME ${target})
  set(KESTREL_RC_DESCRIPTION "${V_DESCRIPTION}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
