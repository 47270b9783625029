# What `cmake --install` and CPack deliver, in one relocatable tree:
#   include/kestrel.h, bin/ (kestrel.dll + PDB, kestrelctl and its catalogue), lib/ (the library,
#   import libraries, .def), lib/cmake/kestrel/ (imported target kestrel::kestrel),
#   lib/pkgconfig/kestrel.pc, share/doc/kestrel/ (README, docs, examples, CHANGELOG, html/),
#   share/kestrel/python/ (the Python wheel).
# Components, one per part of the tree; a new part adds its install rules with COMPONENT <name>
# and its name to KESTREL_COMPONENTS below, and is then in both archives. For example the simwin
# server beside kestrelctl: kestrel_install_shipped(<target> COMPONENT simwin) in simwin/; the
# Python wheel: install(FILES <wheel> DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrel/python
# COMPONENT python) in bindings/python/.
#   library  the library, its header, CMake package and pkg-config file (libsimwin on Linux)
#   tools    kestrelctl and its catalogue
#   docs     README, doc/, examples/, CHANGELOG.md and the API reference
#   simwin   the simwin program, the shared simulated machine (Linux)
#   python   share/kestrel/python/kestrel-<version>-py3-none-<platform>.whl, the Python package
#            carrying this tree's library (bindings/python/); not in the sanitizer builds
set(KESTREL_COMPONENTS library tools docs python)
if(KESTREL_SIMWIN)
  list(APPEND KESTREL_COMPONENTS simwin)
endif()

include(CMakePackageConfigHelpers)
set(KESTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrel)
set(KESTREL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kestrel)

install(FILES ${PROJECT_SOURCE_DIR}/include/kestrel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library)

# The CMake package: kestrel::kestrel with its header folder and the library of the platform.
install(EXPORT kestrelTargets NAMESPACE kestrel:: DESTINATION ${KESTREL_CMAKE_DIR} COMPONENT library)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kestrelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/kestrelConfig.cmake INSTALL_DESTINATION ${KESTREL_CMAKE_DIR})
# Any 19.x satisfies a request for 19.y with y <= x; 20 does not.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/kestrelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/kestrelConfig.cmake ${CMAKE_BINARY_DIR}/package/kestrelConfigVersion.cmake
  DESTINATION ${KESTREL_CMAKE_DIR} COMPONENT library)

# kestrel.pc finds the tree from its own place (pcfiledir), so the tree can be moved.
set(KESTREL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KESTREL_PC_PREFIX /${KESTREL_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" KESTREL_PC_PREFIX "${KESTREL_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kestrel.pc.in ${CMAKE_BINARY_DIR}/package/kestrel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/kestrel.pc DESTINATION ${KESTREL_PKGCONFIG_DIR} COMPONENT library)

# README.txt at the root of the tree (and of each archive): what is inside, the Visual Studio,
# MinGW, CMake and pkg-config steps, where the reference is.
string(REPLACE "/" "\\" KESTREL_PDB_SOURCE_ROOT_NATIVE "${KESTREL_PDB_SOURCE_ROOT}")
if(WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/archive/README-win64.txt.in ${CMAKE_BINARY_DIR}/package/README.txt @ONLY
    NEWLINE_STYLE CRLF)
else()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/archive/README-linux.txt.in ${CMAKE_BINARY_DIR}/package/README.txt @ONLY)
endif()
install(FILES ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION . COMPONENT docs)
# The toolchain file the README names for cross-building with MinGW-w64.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrel/cmake COMPONENT library)

# Documentation: the README, doc/, the examples and the change log; the Python package's README
# where the README's link to it leads.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${KESTREL_DOC_DIR} COMPONENT docs)
# doc/reference/ is the API reference's own text (below), installed as html/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/ DESTINATION ${KESTREL_DOC_DIR}/doc COMPONENT docs
  PATTERN reference EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${KESTREL_DOC_DIR}/examples COMPONENT docs)
install(FILES ${PROJECT_SOURCE_DIR}/bindings/python/README.md DESTINATION ${KESTREL_DOC_DIR}/bindings/python
  COMPONENT docs)

# The API reference, made by Doxygen from the header's comments; any warning fails the build.
option(KESTREL_API_DOCS "Build the API reference with Doxygen" ON)
if(KESTREL_API_DOCS)
  find_package(Doxygen)
  if(NOT DOXYGEN_FOUND)
    message(FATAL_ERROR "doxygen not found: run scripts/install-deps (or configure with -DKESTREL_API_DOCS=OFF)")
  endif()
  set(DOXYGEN_PROJECT_NAME kestrel)
  set(DOXYGEN_PROJECT_NUMBER ${PROJECT_VERSION})
  set(DOXYGEN_PROJECT_BRIEF "find and manage cabled PCI Express devices")
  set(DOXYGEN_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/api)
  set(DOXYGEN_OPTIMIZE_OUTPUT_FOR_C YES)
  set(DOXYGEN_EXTRACT_STATIC YES)
  set(DOXYGEN_FULL_PATH_NAMES NO)
  set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
  set(DOXYGEN_WARN_IF_DOC_ERROR YES)
  set(DOXYGEN_WARN_NO_PARAMDOC YES)
  set(DOXYGEN_WARN_AS_ERROR FAIL_ON_WARNINGS)
  set(DOXYGEN_QUIET YES)
  set(DOXYGEN_HTML_TIMESTAMP NO)
  set(DOXYGEN_GENERATE_TREEVIEW NO)
  set(DOXYGEN_HAVE_DOT NO)
  set(DOXYGEN_ENABLE_PREPROCESSING YES)
  set(DOXYGEN_MACRO_EXPANSION YES)
  set(DOXYGEN_EXPAND_ONLY_PREDEF YES)
  set(DOXYGEN_PREDEFINED "KESTREL_API=" "KESTREL_CALL=")
  # A main page (doc/reference/main-page.md) and the functions in topic groups, in the order
  # an application calls them (the groups of include/kestrel.h), with the examples.
  set(DOXYGEN_USE_MDFILE_AS_MAINPAGE ${PROJECT_SOURCE_DIR}/doc/reference/main-page.md)
  set(DOXYGEN_EXAMPLE_PATH ${PROJECT_SOURCE_DIR}/examples)
  set(DOXYGEN_EXAMPLE_RECURSIVE YES)
  set(DOXYGEN_SORT_MEMBER_DOCS NO)
  set(DOXYGEN_SORT_BRIEF_DOCS NO)
  set(DOXYGEN_SORT_GROUP_NAMES NO)
  set(DOXYGEN_SHOW_FILES YES)
  set(DOXYGEN_STRIP_FROM_PATH ${PROJECT_SOURCE_DIR})
  set(DOXYGEN_FILE_PATTERNS "*.h" "*.md" "*.dox")
  doxygen_add_docs(kestrel_api_docs ${PROJECT_SOURCE_DIR}/include/kestrel.h
    ${PROJECT_SOURCE_DIR}/doc/reference/main-page.md ${PROJECT_SOURCE_DIR}/doc/reference/examples.dox ALL
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/include
    COMMENT "API reference from include/kestrel.h (Doxygen)")
  install(DIRECTORY ${CMAKE_BINARY_DIR}/api/html/ DESTINATION ${KESTREL_DOC_DIR}/html COMPONENT docs)
endif()

# Release archives (scripts/release): kestrel-<version>-win64.zip, kestrel-<version>-linux-x86_64.tar.gz.
# KESTREL_PACKAGE_SUFFIX marks an archive that is not the plain version (for example "-dirty").
set(KESTREL_PACKAGE_SUFFIX "" CACHE STRING "Appended to the version in the archive's name")
if(WIN32)
  set(kestrel_platform win64)
  set(CPACK_GENERATOR ZIP)
else()
  set(kestrel_platform linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR ${KESTREL_COMPANY})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kestrel: find and manage cabled PCI Express devices")
set(CPACK_PACKAGE_FILE_NAME kestrel-${PROJECT_VERSION}${KESTREL_PACKAGE_SUFFIX}-${kestrel_platform})
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_COMPONENTS_ALL ${KESTREL_COMPONENTS})
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)  # one archive holding every component
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)  # unpacks into kestrel-<version>-<platform>/
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/dist)
set(CPACK_SOURCE_GENERATOR "")
# Reproducible archives: the staged files' times are the commit's (SOURCE_DATE_EPOCH); the entries
# are written in the order of their names, owned by root.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/archive_times.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/archive_entries.cmake)
include(CPack)
