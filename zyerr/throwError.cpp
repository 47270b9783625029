#include "zyerr/Exception.h"
#include "zyerr/json.h"
#include "zyerr/component.h"

namespace zyerr {

void writeRaiseDetails(Status& status, int32_t code, const char* errorConstant, const char* file, int32_t line) {
  setCode(status, code);
  char* cursor = nullptr;
  if (status.capacity >= 4 || (status.reallocate != nullptr && status.reallocate(status, 4))) {
    cursor = jsonFindEnd(status.json);
  }
  const JsonGrower grower{growForWriter, &status};
  cursor = jsonAppendString(cursor, "error_constant", errorConstant, &grower);
  cursor = jsonAppendString(cursor, "file", file, &grower);
  cursor = jsonAppendInt(cursor, "line", line, &grower);
  jsonAppendString(cursor, "component", kComponent, &grower);
}

void throwError(int32_t code, const char* errorConstant, const char* file, int32_t line) {
  Exception raised;
  writeRaiseDetails(raised.status(), code, errorConstant, file, line);
  // The thrown copy takes the details buffer over; the local leaves with nothing to free.
  throw raised;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference): the copy takes the buffer over, never throws
}

}  // namespace zyerr
