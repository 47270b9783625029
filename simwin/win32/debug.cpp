#include "simwin/debug.h"

#include "simwin/machine/faults.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct DebuggerState {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::atomic<bool> present{false};
  std::atomic<std::size_t> breakpoints{0};
  bool echo = false;
  DebuggerState() {
    const char* env = std::getenv("SIMWIN_DEBUG_OUTPUT");
    echo = env != nullptr && std::strcmp(env, "1") == 0;
  }
};

DebuggerState*& debuggerPointer() {
  static DebuggerState* state = new DebuggerState;  // outlives every static destructor that traces
  return state;
}

DebuggerState& debugger() { return *debuggerPointer(); }

}  // namespace

namespace simwin {
namespace detail {

void forgetDebugOutputAfterFork(std::vector<void*>& kept) {
  kept.push_back(debuggerPointer());
  debuggerPointer() = new DebuggerState;
}

}  // namespace detail
}  // namespace simwin

extern "C" {

void WINAPI OutputDebugStringA(LPCSTR text) {
  simwin::detail::enterCall(simwin::detail::Fn::OutputDebugStringA);
  if (text == nullptr) return;
  DebuggerState& d = debugger();
  std::lock_guard<std::mutex> guard(d.mutex);
  d.lines.emplace_back(text);
  if (d.echo) {
    std::fputs(text, stderr);
    std::fflush(stderr);
  }
}

BOOL WINAPI IsDebuggerPresent(void) {
  simwin::detail::enterCall(simwin::detail::Fn::IsDebuggerPresent);
  return debugger().present.load() ? TRUE : FALSE;
}

void WINAPI DebugBreak(void) {
  simwin::detail::enterCall(simwin::detail::Fn::DebugBreak);
  debugger().breakpoints.fetch_add(1);
}

}  // extern "C"

namespace simwin {

std::vector<std::string> debugOutput() {
  DebuggerState& d = debugger();
  std::lock_guard<std::mutex> guard(d.mutex);
  return d.lines;
}

void clearDebugOutput() {
  DebuggerState& d = debugger();
  std::lock_guard<std::mutex> guard(d.mutex);
  d.lines.clear();
}

void setDebuggerPresent(bool present) { debugger().present.store(present); }
std::size_t breakpointCount() { return debugger().breakpoints.load(); }
void resetBreakpointCount() { debugger().breakpoints.store(0); }

}  // namespace simwin
