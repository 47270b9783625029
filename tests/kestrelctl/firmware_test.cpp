// kestrelctl firmware load and apply: values worked out from the image and the version, the
// version read back, dry runs, the image file's problems, and the progress line.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "machines.h"
#include "runKestrelctl.h"
#include "simwin/kestrelDriver.h"

namespace kestrelctl_test {
namespace {

// Writes the machine description and the image for each test and sends all runs through one
// helper, so that each of them is also checked for handles left open.
class KestrelctlFirmware : public testing::Test {
 protected:
  std::string machine = writeFile("firmware.json", oneDeviceMachine("KST-0001", "Bench adapter"));
  // 1000 bytes and the 4 of "tail" make the 1004 bytes quoted in the expected outputs. The
  // differing tail keeps the content from being one repeated byte. This member must stay above
  // `image` and `checksum`, which are initialised from it in order of declaration.
  std::string content = std::string(1000, '\x5a') + "tail";
  std::string image = writeFile("image.bin", content);
  uint32_t checksum = simwin::firmware::checksum(content.data(), content.size());

  // On the fixture's machine, or on another description; on a pseudo-terminal when asked.
  Outcome run(const std::vector<std::string>& args, bool terminal = false, const std::string& on = "") {
    RunOptions options;
    // An empty `on` selects the fixture's own machine.
    options.machine = on.empty() ? machine : on;
    options.terminal = terminal;
    Outcome outcome = kestrelctl(args, options);
    // Applies to failing runs too: a refused load must close what it opened, just as a successful
    // one.
    expectNothingOpen(outcome);
    return outcome;
  }
};

TEST_F(KestrelctlFirmware, TheVersionIsAllTheUserGivesAndTheNewVersionIsReadBack) {
  Outcome json = run({"firmware", "load", "05:00.0", image, "--firmware-version", "2.5.0", "--apply", "--json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  nlohmann::json result = json.json();
  // The order is fixed: value1 is the packed version, value2 the checksum.
  EXPECT_EQ(result["values"], (nlohmann::json{simwin::firmware::version(2, 5, 0), checksum}));
  EXPECT_EQ(result["derived"][0]["from"], "version");
  EXPECT_EQ(result["derived"][1]["from"], "image");
  EXPECT_EQ(result["bytesSent"], content.size());
  // --apply was given without a number, so the value has to come from the catalogue.
  EXPECT_EQ(result["applied"]["value"], simwin::firmware::kApplyNow) << "the catalogue's default";
  EXPECT_EQ(result["applied"]["firmwareVersion"], (nlohmann::json{{"attribute", "firmware-version"}, {"old", "2.4.0"}, {"new", "2.5.0"}}));

  Outcome text = run({"firmware", "load", "0500", image, "--firmware-version", "3.1.4", "--apply"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  char sum[16];
  // Eight hexadecimal digits with leading zeros, as the tool prints them; with the prefix and the
  // terminator that is 11 characters, which fit in the buffer.
  std::snprintf(sum, sizeof sum, "0x%08x", checksum);
  // rfind with position 0 matches at the start of the text only, so this reads as "starts with".
  // The expected text stops before the elapsed time, which differs from run to run.
  EXPECT_EQ(text.out.rfind("0x0500 (05:00.0): firmware image '" + image + "' loaded, 1004 bytes sent in ", 0), 0u) << text.out;
  // 3.1.4 packs to 0x00030104: the major number in the upper 16 bits, then 8 bits each for minor
  // and patch.
  EXPECT_NE(text.out.find(" with version 3.1.4 (0x00030104) and checksum " + std::string(sum) + " (the image's byte-sum)\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n0x0500 (05:00.0): firmware applied (value 0: install the staged image) in "), std::string::npos)
      << text.out;
  // The three escaped bytes are the UTF-8 form of the arrow between the old and the new version.
  // The old one is 2.4.0 again, although the run before installed 2.5.0, because each run starts a
  // fresh machine.
  EXPECT_NE(text.out.find("; firmware-version 2.4.0 \xe2\x86\x92 3.1.4\n"), std::string::npos) << text.out;

  // Verify only: the version stays, and says so.
  Outcome verify = run({"firmware", "load", "0x0500", image, "--firmware-version", "3.1.4", "--apply", "1"});
  ASSERT_EQ(verify.exitStatus, 0) << verify.err;
  EXPECT_NE(verify.out.find("(value 1: check the staged image and keep it staged)"), std::string::npos) << verify.out;
  // Old and new are equal because value 1 checks the image without installing it; the line is
  // printed all the same.
  EXPECT_NE(verify.out.find("firmware-version 2.4.0 \xe2\x86\x92 2.4.0"), std::string::npos) << verify.out;
}

TEST_F(KestrelctlFirmware, RawValuesStayForDriversTheCatalogueDoesNotDescribe) {
  std::string version = std::to_string(simwin::firmware::version(2, 5, 0));
  Outcome outcome = run({"firmware", "load", "0x0500", image, "--values", version, "0"});
  // The second value is 0 and not the image's checksum, and the driver still accepts the load,
  // whereas a wrong non-zero checksum is refused in DriverRefusalsAreNamed.
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_NE(outcome.out.find(" with values " + version + " 0 as given\n"), std::string::npos) << outcome.out;
  std::string bare = writeFile("bare-catalogue.json", R"([{"name": "serial", "id": 1, "type": "text"}])");
  Outcome undescribed = run({"firmware", "load", "0x0500", image, "--catalogue", bare});
  // Without load rules in the catalogue and without --values there is nothing to send, which
  // counts as a usage error (2) and not as a device error (1).
  EXPECT_EQ(undescribed.exitStatus, 2);
  EXPECT_NE(undescribed.err.find("give them with --values A B"), std::string::npos) << undescribed.err;
  Outcome both = run({"firmware", "load", "0x0500", image, "--values", version, "0", "--firmware-version", "2.5.0"});
  // --values and --firmware-version would both set value1, so giving both is refused instead of
  // letting one win.
  EXPECT_EQ(both.exitStatus, 2);
  EXPECT_NE(both.err.find("excludes"), std::string::npos) << both.err;
}

TEST_F(KestrelctlFirmware, AMissingVersionIsNamedWithHowToGiveItAndNothingIsSent) {
  Outcome outcome = run({"firmware", "load", "0x0500", image});
  EXPECT_EQ(outcome.exitStatus, 2);
  EXPECT_EQ(outcome.err.rfind("kestrelctl: firmware load: the driver needs value1, the image's version, which only you "
                              "know: give it with --firmware-version MAJOR.MINOR.PATCH, for example --firmware-version 2.5.0\n",
                              0),
            0u)
      << outcome.err;
  // The missing version is noticed before the driver is asked for anything.
  EXPECT_EQ(outcome.requests, 0);
  // Three separate reasons: a part is missing, 300 does not fit in the 8 bits of the minor number,
  // and 0.0.0 packs to 0, which the driver refuses.
  for (const char* bad : {"2.5", "2.300.0", "0.0.0"}) {
    Outcome refused = run({"firmware", "load", "0x0500", image, "--firmware-version", bad});
    EXPECT_EQ(refused.exitStatus, 2) << bad;
    EXPECT_NE(refused.err.find("--firmware-version"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.requests, 0);
  }
}

TEST_F(KestrelctlFirmware, DryRunChecksTheImageAndTheValuesAndSendsNothing) {
  Outcome ok = run({"firmware", "load", "0x0500", image, "--firmware-version", "2.5.0", "--apply", "--dry-run"});
  ASSERT_EQ(ok.exitStatus, 0) << ok.err;
  EXPECT_EQ(ok.requests, 0) << "not a single driver request";
  EXPECT_NE(ok.out.find("dry run: firmware image '" + image + "' (1004 bytes) would be sent with version 2.5.0"),
            std::string::npos)
      << ok.out;
  EXPECT_NE(ok.out.find("then applied with value 0; nothing sent\n"), std::string::npos) << ok.out;
  // Without --apply this time, and as JSON, where the values are the same numbers a real load
  // would send.
  nlohmann::json json = run({"firmware", "load", "0x0500", image, "--firmware-version", "2.5.0", "--dry-run", "--json"}).json();
  EXPECT_EQ(json["dryRun"], true);
  EXPECT_EQ(json["values"][1], checksum);
  // The key is left out instead of being 0, so a script can tell a dry run from a load.
  EXPECT_FALSE(json.contains("bytesSent"));

  // Both values are wrong on purpose, and both problems must be reported from the one run. The
  // exit status is 1 here because the command line itself is well formed.
  Outcome wrong = run({"firmware", "load", "0x0500", image, "--values", "0", "12", "--dry-run"});
  EXPECT_EQ(wrong.exitStatus, 1);
  EXPECT_NE(wrong.err.find("value1 (version) is 0, which the driver refuses"), std::string::npos) << wrong.err;
  // The given 12 is shown as 0x0000000c, in the same form as the expected sum, so the two can be
  // compared by eye.
  EXPECT_NE(wrong.err.find("value2 (checksum) is 0x0000000c, but the image's byte-sum is"), std::string::npos) << wrong.err;
  EXPECT_EQ(wrong.requests, 0);
  // The device must be there, even for a dry run.
  Outcome absent = run({"firmware", "load", "0x0600", image, "--firmware-version", "2.5.0", "--dry-run"});
  // The identifier is looked up even though nothing would be sent, so a mistyped device does not
  // pass a dry run.
  EXPECT_EQ(absent.exitStatus, 1);
  EXPECT_NE(absent.err.find("KESTREL_E_UNKNOWN_DEVICE"), std::string::npos) << absent.err;
}

TEST_F(KestrelctlFirmware, DriverRefusalsAreNamed) {
  // The first two rows load with raw values: 0 is no acceptable version, while 1 is one (0.0.1),
  // so the second row gets as far as the checksum, where 1 does not match the image.
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"firmware", "load", "0x0500", image, "--values", "0", "0"}, "kestrelctl: firmware load 0x0500: -20007 INVALID_VALUE"},
      {{"firmware", "load", "0x0500", image, "--values", "1", "1"}, "kestrelctl: firmware load 0x0500: -20011 CHECKSUM_MISMATCH"},
      // Every kestrelctl run starts a fresh simulated machine, so nothing is staged here.
      {{"firmware", "apply", "0x0500"},
       "kestrelctl: firmware apply 0x0500: -20008 NOTHING_STAGED (apply with no firmware image loaded); try: load an image "
       "first: kestrelctl firmware load DEVICE FILE --firmware-version X.Y.Z"},
  };
  for (const auto& c : cases) {
    Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.exitStatus, 1) << c.line;
    // Compares the beginning only, so the rows can leave out the meaning and the hint that follow
    // the name.
    EXPECT_EQ(outcome.err.rfind(c.line, 0), 0u) << outcome.err;
  }
  Outcome unknown = run({"firmware", "apply", "0x0600", "1", "--json"});
  EXPECT_EQ(unknown.exitStatus, 1);
  // With --json the failure is also an object on standard output, while the exit status stays 1.
  EXPECT_EQ(unknown.json()["error"]["name"], "KESTREL_E_UNKNOWN_DEVICE");
}

TEST_F(KestrelctlFirmware, AnUnusableImageIsNamedWithTheRealReason) {
  std::string folder = testing::TempDir();
  std::string empty = writeFile("empty.bin", "");
  std::string huge = writeFile("huge.bin", "");
  // 2^32 bytes is the first size that no longer fits in 32 bits, so a size narrowed to 32 bits
  // would read as 0 and be reported as an empty file.
  ASSERT_EQ(truncate(huge.c_str(), int64_t{1} << 32), 0);  // sparse: 4 GiB on disk costs nothing
  std::string locked = writeFile("locked.bin", "x");
  // No permission bits at all, so that opening it fails for an ordinary user.
  chmod(locked.c_str(), 0);
  std::string loop = folder + "kestrelctl_loop_" + std::to_string(getpid());
  // A link left by an earlier run with the same process number would make symlink fail; the same
  // goes for the FIFO below.
  unlink(loop.c_str());
  // A link that points to itself, so following it ends in the system's "too many levels" error.
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  std::string fifo = folder + "kestrelctl_fifo_" + std::to_string(getpid());
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string file;
    const char* message;
  } cases[] = {
      {folder + "kestrelctl_no_such_image.bin", "No such file or directory"},
      {folder + "kestrelctl_no_such_folder/image.bin", "No such file or directory"},
      {empty, "the file is empty"},
      {huge, "4294967296 bytes; images must be smaller than 4 GiB"},
      {folder, "is a directory, not a file"},
      {locked, "Permission denied"},
      {loop, "Too many levels of symbolic links"},
      {fifo, "not a regular file"},  // refused before opening: opening a FIFO would wait
  };
  for (const auto& c : cases) {
    // The effective user decides what may be opened, hence geteuid.
    if (c.file == locked && geteuid() == 0) continue;  // root reads anything
    Outcome outcome = run({"firmware", "load", "0x0500", c.file, "--firmware-version", "2.5.0"});
    EXPECT_EQ(outcome.exitStatus, 1) << c.file;
    // The whole of standard error is compared, so each problem gives exactly one line, with the
    // path quoted and no further advice.
    EXPECT_EQ(outcome.err, "kestrelctl: firmware image '" + c.file + "': " + c.message + "\n") << c.file;
    EXPECT_EQ(outcome.out, "");
  }
  Outcome json = run({"firmware", "load", "0x0500", empty, "--firmware-version", "2.5.0", "--json"});
  // The JSON field carries the same text without the program's name in front and without the line
  // break.
  EXPECT_EQ(json.json()["error"]["input"], "firmware image '" + empty + "': the file is empty");
  unlink(huge.c_str());
  unlink(loop.c_str());
  unlink(fifo.c_str());
}

// Devices as slow as real ones, by their machine description: a load at 1000 bytes/s takes about
// a second of the 1004-byte image; 0.6 s for every request makes the apply slow as well.
TEST_F(KestrelctlFirmware, ASlowLoadOrApplyShowsProgressOnATerminalOnly) {
  std::string slowLoad = writeFile("slow-load.json", slowDeviceMachine(0, 1000));
  std::string slowDevice = writeFile("slow-device.json", slowDeviceMachine(600000, 0));
  std::vector<std::string> load{"firmware", "load", "0x0500", image, "--firmware-version", "2.5.0", "--apply"};
  // All requests are slow on this machine, so both the load and the apply last long enough for a
  // progress line.
  Outcome slow = run(load, true, slowDevice);
  ASSERT_EQ(slow.exitStatus, 0) << slow.out;
  // The carriage return puts the cursor back at the start of the line, so the progress text is
  // rewritten in place.
  EXPECT_NE(slow.out.find("\rfirmware load 0x0500, 1004 bytes, "), std::string::npos) << slow.out;
  EXPECT_NE(slow.out.find("\rfirmware apply 0x0500, 1004 bytes, "), std::string::npos) << slow.out;
  EXPECT_NE(slow.out.find(" s ..."), std::string::npos) << slow.out;
  EXPECT_NE(slow.out.find("firmware-version 2.4.0 \xe2\x86\x92 2.5.0"), std::string::npos) << slow.out;

  Outcome quick = run(load, true);
  ASSERT_EQ(quick.exitStatus, 0) << quick.out;
  // Looks for the carriage return together with the word, because a terminal may turn each line
  // break into a carriage return and a line feed, and a search for the return alone would then
  // match ordinary output.
  EXPECT_EQ(quick.out.find('\r' + std::string("firmware")), std::string::npos) << "a quick load shows none: " << quick.out;

  load.pop_back();  // the load alone from here on
  Outcome rate = run(load, true, slowLoad);
  ASSERT_EQ(rate.exitStatus, 0) << rate.out;
  // Single requests are not delayed here. 1004 bytes at 1000 bytes/s take about a second, so the
  // transfer time by itself has to bring up the line.
  EXPECT_NE(rate.out.find("\rfirmware load 0x0500, 1004 bytes, "), std::string::npos) << "the load rate alone: " << rate.out;

  // A copy, because the run without a terminal below needs `load` without --json.
  std::vector<std::string> json = load;
  json.push_back("--json");
  Outcome script = run(json, true, slowLoad);
  ASSERT_EQ(script.exitStatus, 0) << script.out;
  EXPECT_EQ(script.out.find(" s ..."), std::string::npos) << "none with --json: " << script.out;

  // The same slow load as before with the terminal taken away, so the missing line cannot be put
  // down to speed.
  Outcome piped = run(load, false, slowLoad);
  ASSERT_EQ(piped.exitStatus, 0) << piped.err;
  EXPECT_EQ(piped.err, "") << "none when the output is not a terminal";
  EXPECT_EQ(piped.out.find(" s ..."), std::string::npos);
}

}  // namespace
}  // namespace kestrelctl_test
