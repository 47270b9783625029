# Fails the build when the driver image imports anything but ntoskrnl.exe.
execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${IMAGE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
if(NOT imports STREQUAL "DLL Name: ntoskrnl.exe")
  message(FATAL_ERROR "${IMAGE} must import only ntoskrnl.exe; it imports: ${imports}")
endif()
