# Writes OUTPUT, the man page kestrelctl.1, from INPUT (doc/kestrelctl.md) with MD2MAN
# (go-md2man): the page's sections are the document's top headings; the title line is added here.
file(READ "${INPUT}" text)
file(WRITE "${OUTPUT}.md" "% KESTRELCTL 1 \"kestrel ${VERSION}\" \"\" \"kestrel manual\"\n\n${text}")
execute_process(COMMAND "${MD2MAN}" -in "${OUTPUT}.md" -out "${OUTPUT}.tmp" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "go-md2man could not convert ${INPUT}")
endif()
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.md")
