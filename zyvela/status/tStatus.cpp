#include "zyvela/status/tStatus.h"

#include <cstring>

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {

// Copies at most size - 1 characters of text and zero-fills the rest of the field.
void copyField(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text == nullptr) return;
  const size_t length = strnlen(text, size - 1);
  std::memcpy(field, text, length);
}

// Paths longer than the field keep both ends: 49 characters, "..", the last 49 characters.
void copyFilePath(char (&field)[101], const char* path) {
  constexpr size_t kKept = 49;
  if (path == nullptr || strnlen(path, sizeof field) < sizeof field) {
    copyField(field, sizeof field, path);
    return;
  }
  const size_t length = std::strlen(path);
  std::memcpy(field, path, kKept);
  field[kKept] = '.';
  field[kKept + 1] = '.';
  std::memcpy(field + kKept + 2, path + length - kKept, kKept);
  field[sizeof field - 1] = 0;
}

}  // namespace

bool setStatus(tStatus& record, int32_t code, const char* component, const char* file, uint32_t line) {
  if (!zyerr::takesCode(record.code, code)) return false;
  record.code = code;
  if (record.size < kStatusRecordSize) return true;
  copyField(record.component, sizeof record.component, component);
  copyFilePath(record.file, file);
  record.line = line;
  record.context[0] = 0;
  return true;
}

bool mergeStatusRecord(tStatus& destination, const tStatus& source) {
  const bool full = source.size >= kStatusRecordSize;
  // The source's fields may come from anywhere: read them bounded.
  char component[sizeof source.component + 1] = {};
  char file[sizeof source.file + 1] = {};
  if (full) {
    std::memcpy(component, source.component, sizeof source.component);
    std::memcpy(file, source.file, sizeof source.file);
  }
  if (!setStatus(destination, source.code, component, file, full ? source.line : 0)) return false;
  if (full && destination.size >= kStatusRecordSize) {
    for (size_t i = 0; i < 10; ++i) {
      destination.context[i] = source.context[i];
      if (source.context[i] == 0) break;
    }
  }
  return true;
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
