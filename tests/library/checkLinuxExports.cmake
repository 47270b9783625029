# libkestrel.so: the twelve functions are its only defined dynamic symbols, and nothing pins it
# in memory (no GNU unique symbols, no NODELETE flag). -DLIBRARY=<path>
execute_process(COMMAND nm -D --defined-only --without-symbol-versions ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
# The symbol version node (KESTREL_<major>, kestrel.map.in) is listed as an absolute symbol.
string(REGEX REPLACE "[0-9a-f]+ A KESTREL_[0-9]+\n" "" symbols "${symbols}")
string(REGEX MATCHALL "[^ \n]+\n" names "${symbols}")
set(found "")
foreach(line IN LISTS names)
  string(STRIP "${line}" name)
  list(APPEND found ${name})
endforeach()
list(SORT found)
set(expected
  CabledPcie_ApplyFirmware CabledPcie_CloseDevice CabledPcie_CloseSession CabledPcie_GetAttributeU32
  CabledPcie_GetAttributeUTF8 CabledPcie_GetDevices CabledPcie_LoadFirmwareImage
  CabledPcie_OpenDeviceByDeviceIdentifier CabledPcie_OpenDeviceByPciLocation CabledPcie_OpenSession
  CabledPcie_SetAttributeU32 CabledPcie_SetAttributeUTF8)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "libkestrel.so exports:\n${symbols}")
endif()

execute_process(COMMAND readelf -d --dyn-syms -W ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(dynamic MATCHES "UNIQUE")
  message(FATAL_ERROR "libkestrel.so has GNU unique symbols: dlclose would not unload it")
endif()
if(dynamic MATCHES "NODELETE")
  message(FATAL_ERROR "libkestrel.so is marked NODELETE")
endif()
