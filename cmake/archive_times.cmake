# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged tree before it is archived: every file,
# link and folder gets the time SOURCE_DATE_EPOCH names (scripts/release sets it to the commit's
# time), so that the archive does not depend on when the tree was checked out or built.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  return()
endif()
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is '${epoch}', not a number of seconds")
endif()
execute_process(COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -exec touch -h -d "@${epoch}" {} +
  COMMAND_ERROR_IS_FATAL ANY)
