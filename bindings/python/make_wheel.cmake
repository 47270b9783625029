# Builds the wheel WHEEL from the package sources in SOURCE, carrying the library of the build
# BUILD as its installed tree has it (Linux: stripped, RUNPATH $ORIGIN; Windows: the DLL DLL),
# and the catalogue CATALOGUE; LOCAL, when not empty, is the local part of its version.
# Works in WORK: install/ (Linux: the library component), native/ (what the package carries),
# src/ (a copy of the sources, so that the build leaves the source tree alone), dist/ (the wheel).
foreach(folder install native src dist)
  file(REMOVE_RECURSE ${WORK}/${folder})
endforeach()
file(MAKE_DIRECTORY ${WORK}/native)
if(WINDOWS)
  # The DLL as built is the one the tree installs in bin/.
  file(COPY_FILE ${DLL} ${WORK}/native/kestrel.dll)
else()
  # The installed copies: stripped, and finding libsimwin beside libkestrel ($ORIGIN).
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --component library --prefix ${WORK}/install
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  foreach(library kestrel simwin)
    # The file of the SONAME (a link to the versioned file, whose content is copied).
    file(COPY_FILE ${WORK}/install/${LIBDIR}/lib${library}.so.${MAJOR} ${WORK}/native/lib${library}.so.${MAJOR})
  endforeach()
endif()
# With fixed permissions: setuptools keeps a package data file's (py.typed) in the wheel, and a
# checkout's follow the umask of whoever cloned it.
file(COPY ${SOURCE}/kestrel ${SOURCE}/pyproject.toml ${SOURCE}/setup.py ${SOURCE}/README.md DESTINATION ${WORK}/src
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  PATTERN __pycache__ EXCLUDE)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env KESTREL_CATALOGUE=${CATALOGUE} KESTREL_NATIVE_DIR=${WORK}/native
          KESTREL_VERSION_LOCAL=${LOCAL}
          ${PYTHON} -m pip wheel --no-deps --no-build-isolation --no-index --no-cache-dir --disable-pip-version-check
          --quiet --wheel-dir ${WORK}/dist ${WORK}/src
  COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS ${WHEEL})
  file(GLOB made ${WORK}/dist/*)
  message(FATAL_ERROR "make_wheel: expected ${WHEEL}, pip made: ${made}")
endif()
