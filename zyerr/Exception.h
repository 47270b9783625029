// The one exception type raised inside the library, and the raise procedure of every raise site.
#pragma once

#include <cstdint>
#include <exception>

#include "zyerr/Status.h"

namespace zyerr {

class ExceptionBase {
 public:
  ExceptionBase();
  // Takes the source's details buffer over (the source keeps its code, loses its text).
  ExceptionBase(ExceptionBase& source);
  ExceptionBase& operator=(const ExceptionBase&) = delete;
  virtual ~ExceptionBase();
  // The details text, or "" when there is none.
  virtual const char* what() const noexcept;

  Status& status() { return status_; }
  const Status& status() const { return status_; }

 private:
  Status status_;
};

class Exception : public virtual ExceptionBase, public virtual std::exception {
 public:
  Exception();
  Exception(Exception& source);
  Exception& operator=(const Exception&) = delete;
  ~Exception() override;
  const char* what() const noexcept override;
};

// Records code and the members "error_constant", "file", "line", "component" into status, as
// a raise does; exposed so that a status with another growth callback can be filled the same way.
void writeRaiseDetails(Status& status, int32_t code, const char* errorConstant, const char* file, int32_t line);

// Raises a zyerr::Exception with code and details naming the raising site.
[[noreturn]] void throwError(int32_t code, const char* errorConstant, const char* file, int32_t line);

}  // namespace zyerr
