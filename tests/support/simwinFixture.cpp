#include "tests/support/simwinFixture.h"

#include "simwin/debug.h"

namespace simwin {

void SimwinFixture::SetUp() {
  clearInjectedFailures();
  setMachine(machine());
  clearDebugOutput();
  resetBreakpointCount();
  atStart_ = openCounts();
}

void SimwinFixture::TearDown() {
  clearInjectedFailures();
  stopCallRecording();
  EXPECT_EQ(openCounts(), atStart_) << "the test left simwin resources open";
  clearDebugOutput();
  resetBreakpointCount();
  setDebuggerPresent(false);
  setRequestLogging(true);
  clearRequestLogs();
}

}  // namespace simwin
