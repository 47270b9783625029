// kestrelctl watch in one process: the test hooks unplug and plug a device between its looks
// (each look is a new session) and stop it; signals from outside end it cleanly.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "machines.h"
#include "runKestrelctl.h"

namespace kestrelctl_test {
namespace {

// The tests see the two adapters as 0x0500 at 05:00.0 and 0x0501 at 05:00.1, in the order given
// here.
class KestrelctlWatch : public testing::Test {
 protected:
  std::string machine = writeFile("watch.json", devicesMachine({{"Bench adapter", "KST-0001"}, {"Spare", "KST-0002"}}));

  // Before the 3rd look the first device goes, before the 5th it is back, the 7th is the last.
  RunOptions scripted() {
    RunOptions options;
    options.machine = machine;
    // Entries are look number, action and device index, split by semicolons; index 0 is 0x0500. A
    // look that finds no change, such as the 2nd or 4th, must add no line, which the exact event
    // lists in the tests check.
    options.env = {{"KESTRELCTL_TEST_SESSION_SCRIPT", "3:unplug:0;5:plug:0;7:stop"}};
    return options;
  }
};

TEST_F(KestrelctlWatch, ArrivalsAndRemovalsAsJsonLines) {
  Outcome outcome = kestrelctl({"watch", "--interval", "10", "--json"}, scripted());
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  std::vector<std::string> events;
  for (const std::string& line : lines(outcome.out)) {
    // With exceptions off, a bad line parses to a discarded value, so the assertion can report the
    // line itself.
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(event.is_discarded()) << "one JSON object per line: " << line;
    ASSERT_TRUE(event.contains("time")) << line;
    std::string kind = event["event"];
    // The watching event has no device, so it is compared by its kind alone.
    if (event.contains("device")) {
      kind += " " + event["device"]["identifier"].get<std::string>();
      EXPECT_EQ(event["device"]["slotPath"].get<std::string>().rfind("0000:00:E0:", 0), 0u) << line;
      EXPECT_EQ(event["device"]["attributes"]["model-name"], event["device"]["identifier"] == "0x0500" ? "Bench adapter" : "Spare");
    }
    events.push_back(kind);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"present 0x0500", "present 0x0501", "watching", "removed 0x0500",
                                              "arrived 0x0500"}))
      << outcome.out;
  expectNothingOpen(outcome);
}

TEST_F(KestrelctlWatch, OneLineEachAsText) {
  Outcome outcome = kestrelctl({"watch", "--interval", "10"}, scripted());
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  std::vector<std::string> shown = lines(outcome.out);
  // One line fewer than the JSON form: as text, the note that the watch is on goes to stderr,
  // checked at the end.
  ASSERT_EQ(shown.size(), 4u) << outcome.out;
  std::regex line(R"(\d\d:\d\d:\d\d\.\d\d\d  (present|removed|arrived)  0x050[01]  05:00\.[01]  0000:00:E0:0[01]  (.*))");
  const char* kinds[] = {"present", "present", "removed", "arrived"};
  for (std::size_t i = 0; i < shown.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(shown[i], match, line)) << shown[i];
    EXPECT_EQ(match[1], kinds[i]);
  }
  EXPECT_NE(shown[2].find("0x0500  05:00.0  0000:00:E0:00  Bench adapter  KST-0001  2.4.0"), std::string::npos)
      << "a removed device is named as it was seen: " << shown[2];
  EXPECT_EQ(outcome.err, "kestrelctl: watching every 10 ms; Ctrl-C stops\n");
  expectNothingOpen(outcome);
}

TEST_F(KestrelctlWatch, InterruptOrTerminateEndsItCleanly) {
  for (int number : {SIGINT, SIGTERM}) {
    RunOptions options;
    options.machine = machine;
    // The 60 s interval is far longer than the 10 s limit below, so a watch that slept through it
    // after the signal would fail.
    Running watch({"watch", "--json", "--interval", "60000"}, options);
    std::string line;
    // The signal waits for this event, so it reaches a watch that has finished its first look and
    // not one still starting.
    bool watching = false;
    while (!watching && watch.readLine(line, std::chrono::seconds(20))) watching = line.find("\"watching\"") != std::string::npos;
    ASSERT_TRUE(watching) << "no watching event; last line: " << line;
    auto start = std::chrono::steady_clock::now();
    watch.signal(number);
    Outcome outcome = watch.finish();
    EXPECT_EQ(outcome.exitStatus, 0) << "signal " << number << ": " << outcome.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "does not wait out the interval";
    expectNothingOpen(outcome);
  }
}

TEST_F(KestrelctlWatch, IntervalOutOfRangeIsAUsageError) {
  // 9 and 3600001 lie just outside the range. Read as decimal, 010 would be 10 and pass, so its
  // leading zero alone must make it an error.
  for (const char* interval : {"0", "9", "3600001", "fast", "010"}) {
    Outcome outcome = kestrelctl({"watch", "--interval", interval}, machine);
    EXPECT_EQ(outcome.exitStatus, 2) << interval;
    EXPECT_NE(outcome.err.find("10 to 3600000 milliseconds"), std::string::npos) << outcome.err;
  }
}

}  // namespace
}  // namespace kestrelctl_test
