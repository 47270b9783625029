// Bad arguments get a usage message and exit status 2, never a crash; help and version exit 0.
#include <gtest/gtest.h>

#include "runKestrelctl.h"

namespace kestrelctl_test {
namespace {

// Each row is a complete command line that must fail with status 2, name the offending argument
// and show the usage of the innermost command reached, such as firmware load and not just
// firmware. Some rows come in pairs that separate two checks: a single number after --values is
// refused by naming the option, while 1 followed by x gets as far as the number check and is
// refused for x. Attribute 77 is well formed but has no known type, so the message asks for a type
// flag.
TEST(KestrelctlArguments, BadArgumentsGetAUsageMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // part of the first line
    const char* usage;    // part of the usage line
  } cases[] = {
      {{}, "subcommand is required", "Usage: kestrelctl"},
      {{"frobnicate"}, "unknown command", "Usage: kestrelctl"},
      {{"get", "0x12345", "serial-number"}, "malformed device '0x12345'", "Usage: kestrelctl get"},
      {{"get", "3:0", "serial-number"}, "malformed device '3:0'", "Usage: kestrelctl get"},
      {{"get", "03:20.0", "serial-number"}, "malformed device '03:20.0'", "Usage: kestrelctl get"},
      {{"get", "0x0300"}, "ATTRIBUTE is required", "Usage: kestrelctl get"},
      {{"get", "0x0300", "no-such-name"}, "unknown attribute 'no-such-name'", "Usage: kestrelctl get"},
      {{"get", "0x0300", "77"}, "give its type with --u32 or --text", "Usage: kestrelctl get"},
      {{"get", "0x0300", "1", "--u32", "--text"}, "excludes", "Usage: kestrelctl get"},
      {{"set", "0x0300", "beacon", "on"}, "'on' is not a number", "Usage: kestrelctl set"},
      {{"set", "0x0300", "beacon", "4294967296"}, "'4294967296' is not a number", "Usage: kestrelctl set"},
      {{"firmware"}, "subcommand is required", "Usage: kestrelctl firmware"},
      {{"firmware", "load", "0x0300", "image.bin", "--values", "1"}, "--values", "Usage: kestrelctl firmware load"},
      {{"firmware", "load", "0x0300", "image.bin", "--values", "1", "x"}, "'x' is not a number",
       "Usage: kestrelctl firmware load"},
      {{"firmware", "apply", "0x0300", "now"}, "'now' is not a number", "Usage: kestrelctl firmware apply"},
      {{"list", "extra"}, "extra", "Usage: kestrelctl"},
      {{"show"}, "DEVICE is required", "Usage: kestrelctl show"},
      {{"get", "0x0300", "07"}, "attribute '07' has a leading zero", "Usage: kestrelctl get"},
      {{"firmware", "load", "0x0300", "image.bin", "--apply", "now"}, "'now' is not a number", "Usage: kestrelctl firmware load"},
      {{"watch", "extra"}, "extra", "Usage: kestrelctl"},
      {{"__complete", "everything"}, "everything", "Usage: kestrelctl __complete"},
      {{"--catalogue", "/nonexistent/catalogue.json", "list"}, "cannot read catalogue", "Usage: kestrelctl list"},
  };
  for (const auto& c : cases) {
    // Joined only to label failures. The program receives the argument vector itself, so spaces or
    // empty arguments in a row would not change what is run.
    std::string command;
    for (const auto& a : c.args) command += " " + a;
    Outcome outcome = kestrelctl(c.args);
    // These are EXPECT checks, so one bad row does not hide the results of the rows after it. The
    // command is printed with each failure because the loop gives no other clue to the row.
    EXPECT_EQ(outcome.exitStatus, 2) << command << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << command << "\n" << outcome.err;
    EXPECT_NE(outcome.err.find(c.usage), std::string::npos) << command << "\n" << outcome.err;
    // Usage errors belong on standard error alone; a script that captures standard output must get
    // nothing from a failed command.
    EXPECT_EQ(outcome.out, "") << command;
    expectNothingOpen(outcome);
  }
}

// With --json the same mistake keeps exit status 2, but the message moves into error.usage of a
// JSON object, where a caller can read it without parsing the usage text.
TEST(KestrelctlArguments, UsageErrorsAsJson) {
  Outcome outcome = kestrelctl({"--json", "get", "not-a-device", "serial-number"});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_NE(outcome.json()["error"]["usage"].get<std::string>().find("malformed device"), std::string::npos);
}

TEST(KestrelctlArguments, HelpAndVersion) {
  Outcome help = kestrelctl({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  // Looks for words and not for the whole text, so wording and layout may change as long as each
  // command and option is still listed.
  for (const char* word : {"Usage: kestrelctl", "list", "show", "get", "set", "firmware", "watch", "--json", "--catalogue",
                           "--version"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;
  }
  // __complete can be run, as the table of bad arguments shows, but must stay out of the help.
  EXPECT_EQ(help.out.find("__complete"), std::string::npos) << "the completion helper is not shown";
  // Help is answered before the required arguments are checked: no device or image is given here,
  // and the status is still 0.
  Outcome loadHelp = kestrelctl({"firmware", "load", "--help"});
  EXPECT_EQ(loadHelp.exitStatus, 0);
  for (const char* word : {"--firmware-version", "--values", "--apply", "--dry-run"}) {
    EXPECT_NE(loadHelp.out.find(word), std::string::npos) << word << "\n" << loadHelp.out;
  }
  Outcome listHelp = kestrelctl({"list", "--help"});
  for (const char* word : {"-v,--verbose", "-t,--tree", "-s SLOT", "-d VENDOR:DEVICE"}) {
    EXPECT_NE(listHelp.out.find(word), std::string::npos) << word << "\n" << listHelp.out;
  }

  Outcome version = kestrelctl({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  // rfind with position 0 matches at the start only, so more text may follow the version number.
  EXPECT_EQ(version.out.rfind("kestrelctl 19.5.0", 0), 0u) << version.out;
}

}  // namespace
}  // namespace kestrelctl_test
