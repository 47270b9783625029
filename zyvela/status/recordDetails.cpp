#include <cstring>

#include "zyerr/Exception.h"
#include "zyerr/json.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {

// Room for "{}" and the record's three members in their usual lengths.
constexpr uint32_t kDetailsCapacity = 258;

bool ensureCapacity(zyerr::Status& status, uint32_t capacity) {
  if (status.capacity >= capacity && status.json != nullptr) return true;
  return status.reallocate != nullptr && status.reallocate(status, capacity) && status.json != nullptr;
}

}  // namespace

bool addRecordDetails(zyerr::Status& status, const tStatus& record) {
  if (record.code == 0) return true;
  if (!zyerr::takesCode(status.code, record.code)) return true;
  status.code = record.code;
  if (status.json != nullptr && ensureCapacity(status, 4)) zyerr::jsonSetText(status.json, status.capacity, "{}");
  if (record.size < kStatusRecordSize) return true;

  // The record's text fields are read bounded: they may be full to the last byte.
  char file[sizeof record.file + 1] = {};
  char component[sizeof record.component + 1] = {};
  std::memcpy(file, record.file, sizeof record.file);
  std::memcpy(component, record.component, sizeof record.component);

  char* lineEnd = nullptr;
  if (file[0] != 0 && ensureCapacity(status, kDetailsCapacity)) {
    char* cursor = zyerr::jsonFindEnd(status.json);
    cursor = zyerr::jsonAppendString(cursor, "file", file);
    lineEnd = zyerr::jsonAppendUnsigned(cursor, "line", record.line);
  }
  if (component[0] != 0) {
    if (!ensureCapacity(status, kDetailsCapacity)) return false;
    char* cursor = zyerr::jsonFindEnd(status.json);
    if (cursor == nullptr) return false;
    return zyerr::jsonAppendString(cursor, "component", component) != nullptr;
  }
  return file[0] == 0 || lineEnd != nullptr;
}

void throwFailed(const tStatus& record) {
  zyerr::Exception failed;
  addRecordDetails(failed.status(), record);
  throw failed;  // NOLINT(cert-err60-cpp,misc-throw-by-value-catch-by-reference): the copy takes the buffer over, never throws
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
