// Debug trace: lines to the debugger output, prefixed with component, file and line.
#pragma once

#include <cstdarg>
#include <cstdint>

#if defined(__MINGW32__) && !defined(__clang__)  // clang names the same checks printf
#define KESTREL_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define KESTREL_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace nKestrel_19_5 {
namespace nZYVELA000 {

struct tTraceContext {
  const char* file;    // source path of the call site
  int32_t line;        // source line of the call site
  const char* suffix;  // appended after the message; a line feed at every call site
};

constexpr uint32_t kTraceLineBuffer = 512;  // bytes, the terminating zero included
constexpr uint32_t kTraceLevelThreshold = 4096;

// One unprefixed line (the format carries its own line feed).
void traceRaw(const char* format, ...) KESTREL_PRINTF_FORMAT(1, 2);
// One line: "[   kestrel|<file, 32 wide>|0007] " + message + suffix.
void traceLine(const tTraceContext& context, const char* format, ...) KESTREL_PRINTF_FORMAT(2, 3);
void traceLineV(const tTraceContext& context, const char* format, va_list arguments) KESTREL_PRINTF_FORMAT(2, 0);
// As traceLine when level is at least kTraceLevelThreshold; otherwise nothing.
void traceAtLevel(uint32_t level, const tTraceContext& context, const char* format, ...) KESTREL_PRINTF_FORMAT(3, 4);
// Three lines, then a breakpoint when a debugger is attached; the caller continues afterwards.
void traceAssert(const char* file, int32_t line, const char* conditionText, const char* message);

}  // namespace nZYVELA000
}  // namespace nKestrel_19_5
