// The platform layer's fixed-size status record, passed by reference to every platform
// operation, and the scope guard that raises a failed record as a zyerr::Exception.
#pragma once

#include <cstdint>

#include "zyerr/Status.h"
#include "zyvela/status/component.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

struct tStatus {
  uint32_t size;        // 208 for a full record; below that only size and code exist
  int32_t code;         // 0 success, negative error, positive warning
  char component[10];   // at most 9 characters, zero-filled
  char file[101];       // at most 100 characters (longer paths shortened in the middle)
  uint32_t line;
  uint64_t context[10]; // ends at the first zero word or after the tenth

  tStatus();
  int32_t getCode() const { return code; }
};

constexpr uint32_t kStatusRecordSize = 208;
static_assert(sizeof(tStatus) == kStatusRecordSize, "the record layout is fixed");

// A record is made for every platform call, so only what is read is set, here in line: the texts
// end at their first byte and the context list at its first word. setStatus zero-fills what it
// writes, and every reader stops at those terminators, so the bytes behind them are never seen.
inline tStatus::tStatus() : size(kStatusRecordSize), code(0), line(0) {
  component[0] = 0;
  file[0] = 0;
  context[0] = 0;
}

// Records code with its origin by the precedence rule; true when taken.
bool setStatus(tStatus& record, int32_t code, const char* component, const char* file, uint32_t line);

// Records source's code, origin and context words in destination; true when taken.
bool mergeStatusRecord(tStatus& destination, const tStatus& source);

// Maps a Win32 error code (see win32ErrorTable.h) and records it with component "kestrel".
void setStatusFromWin32Error(uint32_t error, tStatus& record, const char* file, uint32_t line);

// Copies the record's code, and its file, line and component as JSON members, into status.
bool addRecordDetails(zyerr::Status& status, const tStatus& record);

// Throws a zyerr::Exception built from the record when its code is negative; the test is made in
// line, since requests call this on every success.
[[noreturn]] void throwFailed(const tStatus& record);
inline void throwIfFailed(const tStatus& record) {
  if (record.code < 0) throwFailed(record);
}

// A record that throws its error when its block ends, unless an exception is already under way.
class tStatusScope : public tStatus {
 public:
  tStatusScope();
  tStatusScope(const tStatusScope&) = delete;
  tStatusScope& operator=(const tStatusScope&) = delete;
  ~tStatusScope() noexcept(false);

 private:
  int uncaughtAtStart_;
};

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
