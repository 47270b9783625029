// The two ways a command fails: bad arguments (a usage message, exit status 2) and a library call
// that returned an error status (one line with the code, its name, meaning and a hint; exit 1).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrelctl {

enum ExitStatus : int { exitOk = 0, exitFailed = 1, exitUsage = 2 };

// A bad argument or input file, found before or instead of calling the library.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A library call failed. operation names what kestrelctl was doing ("open device 03:00.0").
class ApiError : public std::runtime_error {
 public:
  ApiError(std::string operation, int32_t status);
  const std::string& operation() const { return operation_; }
  int32_t status() const { return status_; }

 private:
  std::string operation_;
  int32_t status_;
};

// Symbolic name of a status code; "driver code" for codes that the header does not name.
std::string statusName(int32_t status);
// What the status means (the header's text).
std::string statusMeaning(int32_t status);
// What the user can try next.
std::string statusHint(int32_t status);
// "open device 0x0300: -388839 KESTREL_E_UNKNOWN_DEVICE (device not in ...); try: ..."
std::string describe(const ApiError& error);

}  // namespace kestrelctl
