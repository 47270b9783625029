// The ways a command fails: bad arguments (a usage message, exit status 2), an input file that
// cannot be used (one line naming the file and the reason, exit 1) and a library call that
// returned an error status (one line with the code, its name, meaning and a hint; exit 1).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kestrelctl {

class Catalogue;

enum ExitStatus : int { exitOk = 0, exitFailed = 1, exitUsage = 2 };

// A bad argument, found before or instead of calling the library.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An input (a firmware image) that cannot be used; the message names it and says why.
class InputError : public std::runtime_error {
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

// What is known of a status code: the header's name for the library's and the platform's
// codes, the catalogue's for the driver's, else "driver code" and a generic text.
struct StatusDescription {
  std::string name;     // "KESTREL_E_UNKNOWN_DEVICE", "ATTRIBUTE_READ_ONLY", "driver code"
  std::string meaning;  // what the status means
  std::string hint;     // what the user can try next
  std::string source;   // "library", "platform", "driver"
};
StatusDescription describeStatus(int32_t status, const Catalogue* catalogue);

// "open device 0x0300: -388839 KESTREL_E_UNKNOWN_DEVICE (device not in ...); try: ..."
std::string describe(const ApiError& error, const Catalogue* catalogue);

}  // namespace kestrelctl
