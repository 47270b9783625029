/*
 * Turns a Win32 error into a platform code by searching a constant table, and records it through
 * setStatus with the caller's file and line as the origin.
 */
#include "zyvela/status/win32ErrorTable.h"

#include "zyvela/os/windows.h"
#include "zyvela/status/tStatus.h"

// Documented Win32 value that MinGW-w64's winerror.h does not declare.
#ifndef ERROR_INSUFFICIENT_POWER
#define ERROR_INSUFFICIENT_POWER 639L
#endif

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {

struct Win32Mapping {
  uint32_t error;
  int32_t code;
};

// Errors may share a code: ERROR_SEM_TIMEOUT and WAIT_TIMEOUT both give -52007. ERROR_IO_PENDING's
// is positive, a warning, so throwIfFailed lets it pass.
constexpr Win32Mapping kWin32Errors[] = {
    {uint32_t(ERROR_SUCCESS), 0},
    {uint32_t(ERROR_IO_PENDING), 52011},
    {uint32_t(ERROR_NOT_ENOUGH_MEMORY), -52000},
    {uint32_t(ERROR_NO_SYSTEM_RESOURCES), -52000},
    {uint32_t(ERROR_NOT_SUPPORTED), -52002},
    {uint32_t(ERROR_INVALID_FUNCTION), -52002},
    {uint32_t(ERROR_GEN_FAILURE), -52003},
    {uint32_t(ERROR_IO_DEVICE), -52003},
    {uint32_t(ERROR_INVALID_PARAMETER), -52005},
    {uint32_t(ERROR_FILE_NOT_FOUND), -52006},
    {uint32_t(ERROR_SEM_TIMEOUT), -52007},
    {uint32_t(ERROR_INTERNAL_ERROR), -52008},
    {uint32_t(ERROR_ACCESS_DENIED), -52009},
    {uint32_t(ERROR_NOT_READY), -52010},
    {uint32_t(ERROR_DEVICE_REMOVED), -52020},
    {uint32_t(ERROR_HANDLE_EOF), -52012},
    {uint32_t(ERROR_INSUFFICIENT_BUFFER), -52019},
    {uint32_t(ERROR_INSUFFICIENT_POWER), -52021},
    {uint32_t(ERROR_ALREADY_EXISTS), -52013},
    {uint32_t(ERROR_KEY_DOES_NOT_EXIST), -52006},
    {uint32_t(WAIT_TIMEOUT), -52007},
    {uint32_t(ERROR_BUSY), -52031},
};

// Also the code of ERROR_GEN_FAILURE and ERROR_IO_DEVICE, so a record holding it cannot tell an
// unlisted error from those two.
constexpr int32_t kUnknownError = -52003;

}  // namespace

int32_t platformCodeForWin32Error(uint32_t error) {
  for (const Win32Mapping& row : kWin32Errors) {
    // The first match wins, so a second row for the same error would have no effect.
    if (row.error == error) return row.code;
  }
  return kUnknownError;
}

void setStatusFromWin32Error(uint32_t error, tStatus& record, const char* file, uint32_t line) {
  // setStatus may keep the code already in the record; its result is dropped, so the caller isn't
  // told.
  setStatus(record, platformCodeForWin32Error(error), kComponent, file, line);
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
