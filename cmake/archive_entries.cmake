# Run by CPack (CPACK_POST_BUILD_SCRIPTS) once it has written the archive, before it copies it out:
# writes the archive again from the same staged tree with GNU tar or Info-ZIP's zip, its entries in
# the order of their names and owned by root (0:0). CPack 3.25 takes both from the file system: the
# order in which it lists a folder (ext4 hashes the names with a seed of its own, tmpfs lists the
# newest first) and the builder's user and group, so the same commit packed on two machines, or by
# two users, gave different bytes. The entries' times are those of the staged files
# (cmake/archive_times.cmake).
cmake_policy(SET CMP0009 NEW)  # GLOB_RECURSE lists links to folders, never follows them
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(archive MATCHES "\\.tar\\.gz$")
    set(tools tar gzip)
  elseif(archive MATCHES "\\.zip$")
    set(tools zip)
  else()
    continue()
  endif()
  foreach(tool IN LISTS tools)
    find_program(kestrel_${tool} ${tool})
    if(NOT kestrel_${tool})
      message(FATAL_ERROR "${tool} not found: run scripts/install-deps")
    endif()
  endforeach()
  set(top "${CPACK_TOPLEVEL_DIRECTORY}")
  get_filename_component(tree "${CPACK_TEMPORARY_DIRECTORY}" NAME)
  # Every file, link and folder of the tree, as paths below top, in the order of their bytes.
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${top}" "${top}/${tree}/*")
  list(SORT entries)
  list(JOIN entries "\n" listing)
  set(list_file "${top}/${tree}.entries")
  file(WRITE "${list_file}" "${listing}\n")
  file(REMOVE "${archive}")
  if(archive MATCHES "\\.tar\\.gz$")
    execute_process(
      COMMAND ${kestrel_tar} --create --file=- --format=gnu --no-recursion --hard-dereference --numeric-owner
              --owner=0 --group=0 --directory=${top} --verbatim-files-from --files-from=${list_file}
      COMMAND ${kestrel_gzip} -9 --no-name
      OUTPUT_FILE "${archive}" RESULTS_VARIABLE results)
  else()
    # zip records local times (DOS times): those of UTC, like the commit's time. -X: no owner and
    # no further times; -y: links as links.
    set(zone "$ENV{TZ}")
    set(ENV{TZ} UTC)
    execute_process(COMMAND ${kestrel_zip} -q -X -y -9 "${archive}" -@
      WORKING_DIRECTORY "${top}" INPUT_FILE "${list_file}" RESULTS_VARIABLE results)
    set(ENV{TZ} "${zone}")
  endif()
  foreach(result IN LISTS results)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "writing ${archive} with ${tools} failed: ${results}")
    endif()
  endforeach()
  file(REMOVE "${list_file}")
endforeach()
