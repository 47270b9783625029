# Writes OUTPUT: a C++ source holding the catalogue file INPUT as embeddedCatalogue.
file(READ "${INPUT}" text)
set(delimiter "kcatalogue")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter )${delimiter}\"")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${NAME} by embed_catalogue.cmake; do not edit.\n"
  "#include \"catalogue.h\"\n"
  "const char* const kestrelctl::defaultCatalogueFile = \"${NAME}\";\n"
  "const char* const kestrelctl::embeddedCatalogue = R\"${delimiter}(${text})${delimiter}\";\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
