/*
 * Carries a status through copies of an exception: copying merges the source's status into a fresh
 * one, usually taking its buffer, and destruction frees what is left through the status's own
 * callback.
 */
#include "zyerr/Exception.h"

namespace zyerr {

ExceptionBase::ExceptionBase() = default;

ExceptionBase::ExceptionBase(ExceptionBase& source) { mergeStatus(status_, source.status_); }

ExceptionBase::~ExceptionBase() {
  if (status_.json != nullptr && status_.reallocate != nullptr) status_.reallocate(status_, 0);
}

const char* ExceptionBase::what() const noexcept { return status_.json != nullptr ? status_.json : ""; }

Exception::Exception() = default;

Exception::Exception(Exception& source) : ExceptionBase(source), std::exception(source) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return ExceptionBase::what(); }

}  // namespace zyerr
