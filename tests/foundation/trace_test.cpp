/*
 * Pins the exact text that the trace functions hand to the simulated debugger, and when an
 * assertion breaks into it. Each test calls one of the trace functions and then reads the captured
 * lines back from simwin, whose output, debugger flag and breakpoint count are shared by all tests
 * here. The fixture resets that state around each test; inside a test the output must be cleared
 * before the next call if onlyLine is to find a single line. Expected lines combine a 51-character
 * prefix, the message and the suffix, 511 characters at most.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "simwin/debug.h"
#include "zyvela/trace/trace.h"

namespace {

using namespace nKestrel_19_5::nZYVELA000;

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    simwin::clearDebugOutput();
    simwin::setDebuggerPresent(false);
    simwin::resetBreakpointCount();
  }
  void TearDown() override {
    simwin::setDebuggerPresent(false);
    simwin::clearDebugOutput();
  }
  static std::vector<std::string> lines() { return simwin::debugOutput(); }
  // Returns an empty string when nothing was captured, so a missing line shows up as failed
  // comparisons and not as a read from an empty vector.
  static std::string onlyLine() {
    const std::vector<std::string> all = lines();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? std::string() : all.front();
  }
};

// The caller passes the file already padded or cut to 32 characters and the line number as four
// digits. The length is then 1 + 10 + 1 + 32 + 1 + 4 + 2 = 51.
std::string prefix(const std::string& file32, const char* line4) {
  return "[   kestrel|" + file32 + "|" + line4 + "] ";
}

TEST_F(Trace, PrefixIsFiftyOneCharacters) {
  const tTraceContext context{"zyvela/a.cpp", 7, "\n"};
  traceLine(context, "%s", "x");
  const std::string line = onlyLine();
  EXPECT_EQ(line, "[   kestrel|" + std::string(20, ' ') + "zyvela/a.cpp|0007] x\n");
  EXPECT_EQ(line.size(), 51u + 2u);
}

TEST_F(Trace, FieldWidths) {
  struct Case {
    const char* file;
    int32_t line;
    std::string shownFile;
    const char* shownLine;
  };
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // Short names are padded on the left and long ones keep their last 32 characters, so the
  // 40-character name loses its first 8. Line numbers keep their last four digits: 12345 shows as
  // 2345. A null file reads like an empty one.
  const Case cases[] = {
      {"a.cpp", 0, std::string(27, ' ') + "a.cpp", "0000"},
      {forty.c_str(), 12345, forty.substr(8), "2345"},
      {forty.c_str() + 8, 9999, forty.substr(8), "9999"},
      {"", 123456789, std::string(32, ' '), "6789"},
      {nullptr, 42, std::string(32, ' '), "0042"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shownLine);
    simwin::clearDebugOutput();
    traceLine(tTraceContext{c.file, c.line, "\n"}, "m%d", 1);
    const std::string line = onlyLine();
    EXPECT_EQ(line, prefix(c.shownFile, c.shownLine) + "m1\n");
    EXPECT_EQ(line.size(), 51u + 3u);
  }
}

TEST_F(Trace, LongMessageIsCutSoTheSuffixFits) {
  const std::string message(600, 'm');
  traceLine(tTraceContext{"f.cpp", 1, "\n"}, "%s", message.c_str());
  std::string line = onlyLine();
  EXPECT_EQ(line.size(), 511u);
  EXPECT_EQ(line, prefix(std::string(27, ' ') + "f.cpp", "0001") + std::string(459, 'm') + "\n");

  simwin::clearDebugOutput();
  // The two-character suffix costs the message one more character: 51 + 458 + 2 = 511.
  traceLine(tTraceContext{"f.cpp", 1, "\r\n"}, "%s", message.c_str());
  line = onlyLine();
  EXPECT_EQ(line.size(), 511u);
  EXPECT_EQ(line.substr(line.size() - 3), "m\r\n");

  // A message that just fits is not cut: 51 + 459 + 1 = 511.
  simwin::clearDebugOutput();
  traceLine(tTraceContext{"f.cpp", 1, "\n"}, "%s", std::string(459, 'k').c_str());
  EXPECT_EQ(onlyLine(), prefix(std::string(27, ' ') + "f.cpp", "0001") + std::string(459, 'k') + "\n");

  // An absurd suffix is cut too, never written past the buffer.
  simwin::clearDebugOutput();
  // At 700 characters the suffix alone exceeds the limit, so it displaces both prefix and message
  // and 511 of its characters remain.
  const std::string suffix(700, 's');
  traceLine(tTraceContext{"f.cpp", 1, suffix.c_str()}, "%s", "gone");
  EXPECT_EQ(onlyLine(), std::string(511, 's'));
}

TEST_F(Trace, RawLinesHaveNoPrefixAndAreCutAt511) {
  traceRaw("plain %d\n", 5);
  traceRaw("%s", std::string(600, 'r').c_str());
  const std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "plain 5\n");
  EXPECT_EQ(all[1], std::string(511, 'r'));
}

TEST_F(Trace, LevelThreshold) {
  const tTraceContext context{"f.cpp", 2, "\n"};
  // 4096 is the lowest level that is written. The level is unsigned, so 0xFFFFFFFF counts as the
  // highest and not as -1.
  traceAtLevel(4095, context, "hidden");
  EXPECT_TRUE(lines().empty());
  traceAtLevel(4096, context, "shown %u", 4096u);
  traceAtLevel(0xFFFFFFFF, context, "shown too");
  const std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], prefix(std::string(27, ' ') + "f.cpp", "0002") + "shown 4096\n");
  EXPECT_EQ(all[1], prefix(std::string(27, ' ') + "f.cpp", "0002") + "shown too\n");
}

TEST_F(Trace, AssertWritesThreeLinesAndBreaksOnlyUnderADebugger) {
  const char* file = "zyvela/protons/driver/windowsU/tDeviceInterfaceProxy.cpp";
  traceAssert(file, 123, "ASSERT(lastError != ERROR_IO_PENDING)", "Windows asynchronous I/O is not supported.");
  std::vector<std::string> all = lines();
  ASSERT_EQ(all.size(), 3u);
  // The headline gives the whole path and the plain number 123, while the two lines after it use
  // the fixed-width prefix with the last 32 characters of the path and 0123.
  EXPECT_EQ(all[0], std::string("[kestrel|") + file + "|123] !!!ASSERT!!!\n");
  const std::string shown = prefix(std::string(file).substr(std::string(file).size() - 32), "0123");
  EXPECT_EQ(all[1], shown + "ASSERT(lastError != ERROR_IO_PENDING)\n");
  EXPECT_EQ(all[2], shown + "Windows asynchronous I/O is not supported.\n");
  EXPECT_EQ(simwin::breakpointCount(), 0u);

  simwin::clearDebugOutput();
  simwin::setDebuggerPresent(true);
  traceAssert("a.cpp", 1, "ASSERT(x)", "100% sure, %s %n");  // the message is text, not a format
  all = lines();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], prefix(std::string(27, ' ') + "a.cpp", "0001") + "100% sure, %s %n\n");
  EXPECT_EQ(simwin::breakpointCount(), 1u);

  simwin::clearDebugOutput();
  // Null texts still produce three lines. The debugger is still present and the count was not
  // reset, so it goes from 1 to 2.
  traceAssert(nullptr, 0, nullptr, nullptr);
  all = lines();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], "[kestrel||0] !!!ASSERT!!!\n");
  EXPECT_EQ(simwin::breakpointCount(), 2u);
}

}  // namespace
