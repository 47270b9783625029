#include "zyvela/trace/trace.h"

#include <cstdio>
#include <cstring>

#include "zyvela/os/windows.h"
#include "zyvela/status/component.h"

namespace nKestrel_19_5 {
namespace nZYVELA000 {

namespace {

constexpr size_t kComponentWidth = 10;
constexpr size_t kFileWidth = 32;
constexpr size_t kLineWidth = 4;

// Writes into a fixed line buffer without ever passing its end: a writer with room r writes at
// most r - 1 characters and a zero, and the next writer starts at that zero.
class LineWriter {
 public:
  LineWriter(char* buffer, size_t size) : position_(buffer), end_(buffer + size) {}

  void text(const char* text, size_t length) {
    if (position_ == end_) return;
    const size_t room = static_cast<size_t>(end_ - position_);
    const size_t copied = length < room ? length : room - 1;
    std::memcpy(position_, text, copied);
    position_ += copied;
    *position_ = 0;
  }
  void text(const char* text) { this->text(text, std::strlen(text)); }

  // Right-aligned in width columns; a longer text keeps its last width characters.
  void rightAligned(const char* text, size_t width) {
    size_t length = std::strlen(text);
    if (length > width) {
      text += length - width;
      length = width;
    }
    static const char kSpaces[] = "                                ";
    static_assert(sizeof kSpaces - 1 >= kFileWidth, "padding for the widest field");
    this->text(kSpaces, width - length);
    this->text(text, length);
  }

  char* position() const { return position_; }
  size_t room() const { return static_cast<size_t>(end_ - position_); }

 private:
  char* position_;
  char* end_;
};

void writePrefix(LineWriter& line, const tTraceContext& context) {
  char number[16];
  const int length = std::snprintf(number, sizeof number, "%04d", static_cast<int>(context.line));
  const size_t digits = length > 0 ? static_cast<size_t>(length) : 0;
  line.text("[");
  line.rightAligned(kComponent, kComponentWidth);
  line.text("|");
  line.rightAligned(context.file != nullptr ? context.file : "", kFileWidth);
  line.text("|");
  line.text(number + (digits > kLineWidth ? digits - kLineWidth : 0));  // the last four digits
  line.text("] ");
}

}  // namespace

void traceLineV(const tTraceContext& context, const char* format, va_list arguments) {
  char buffer[kTraceLineBuffer];
  LineWriter line(buffer, sizeof buffer);
  writePrefix(line, context);
  if (format != nullptr && line.room() > 0) {
    (void)std::vsnprintf(line.position(), line.room(), format, arguments);  // a longer message is cut
  }
  // Cut the message so that the suffix and the final zero always fit.
  const char* suffix = context.suffix != nullptr ? context.suffix : "";
  const size_t suffixLength = strnlen(suffix, sizeof buffer - 1);
  buffer[sizeof buffer - 1 - suffixLength] = 0;
  const size_t textLength = std::strlen(buffer);
  LineWriter tail(buffer + textLength, sizeof buffer - textLength);
  tail.text(suffix, suffixLength);
  OutputDebugStringA(buffer);
}

void traceLine(const tTraceContext& context, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  traceLineV(context, format, arguments);
  va_end(arguments);
}

void traceAtLevel(uint32_t level, const tTraceContext& context, const char* format, ...) {
  if (level < kTraceLevelThreshold) return;
  va_list arguments;
  va_start(arguments, format);
  traceLineV(context, format, arguments);
  va_end(arguments);
}

void traceRaw(const char* format, ...) {
  char buffer[kTraceLineBuffer];
  buffer[0] = 0;
  if (format != nullptr) {
    va_list arguments;
    va_start(arguments, format);
    (void)std::vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
  }
  buffer[sizeof buffer - 1] = 0;
  OutputDebugStringA(buffer);
}

void traceAssert(const char* file, int32_t line, const char* conditionText, const char* message) {
  if (file == nullptr) file = "";
  const tTraceContext context{file, line, "\n"};
  traceRaw("[%s|%s|%d] !!!ASSERT!!!\n", kComponent, file, static_cast<int>(line));
  traceLine(context, "%s", conditionText != nullptr ? conditionText : "");
  traceAtLevel(kTraceLevelThreshold, context, "%s", message != nullptr ? message : "");
  // An unhandled breakpoint would end the application; without a debugger the caller goes on.
  if (IsDebuggerPresent()) DebugBreak();
}

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
