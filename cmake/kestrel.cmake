# Build settings shared by every target of ours.

# Recorded source paths (trace lines, error details) are relative to the repository root.
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")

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
