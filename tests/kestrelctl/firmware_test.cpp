// kestrelctl firmware load and apply: the image file's problems, bytes sent and time taken.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "machines.h"
#include "runKestrelctl.h"
#include "simwin/kestrelDriver.h"

namespace kestrelctl_test {
namespace {

class KestrelctlFirmware : public testing::Test {
 protected:
  std::string machine = writeFile("firmware.json", oneDeviceMachine("KST-0001", "Bench adapter"));

  Outcome run(const std::vector<std::string>& args) {
    Outcome outcome = kestrelctl(args, machine);
    expectNothingOpen(outcome);
    return outcome;
  }
};

TEST_F(KestrelctlFirmware, LoadReportsBytesSentAndTimeTaken) {
  std::string content(1000, '\x5a');
  std::string image = writeFile("image.bin", content);
  std::string version = std::to_string(simwin::firmware::version(2, 5, 0));
  std::string checksum = std::to_string(simwin::firmware::checksum(content.data(), content.size()));

  Outcome json = run({"firmware", "load", "05:00.0", image, "--values", version, checksum, "--json"});
  ASSERT_EQ(json.exitStatus, 0) << json.err;
  nlohmann::json result = json.json();
  EXPECT_EQ(result["bytesSent"], 1000);
  EXPECT_GE(result["seconds"].get<double>(), 0.0);
  EXPECT_EQ(result["values"], (nlohmann::json{std::stoul(version), std::stoul(checksum)}));
  EXPECT_EQ(result["device"]["identifier"], "0x0500");

  Outcome text = run({"firmware", "load", "0x0500", image, "--values", version, "0"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_EQ(text.out.rfind("0x0500 (05:00.0): firmware image '" + image + "' loaded, 1000 bytes sent in ", 0), 0u)
      << text.out;
  EXPECT_NE(text.out.find(" ms (values " + version + " 0)"), std::string::npos) << text.out;
}

TEST_F(KestrelctlFirmware, LoadThenApplyInOneSession) {
  std::string image = writeFile("apply.bin", "firmware");
  std::string version = std::to_string(simwin::firmware::version(3, 1, 4));
  Outcome outcome = run({"firmware", "load", "0x0500", image, "--values", version, "0", "--apply", "0", "--json"});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_EQ(outcome.json()["bytesSent"], 8);
  EXPECT_EQ(outcome.json()["applied"]["value"], 0);
  Outcome text = run({"firmware", "load", "0x0500", image, "--values", version, "0", "--apply", "1"});
  ASSERT_EQ(text.exitStatus, 0) << text.err;
  EXPECT_NE(text.out.find("\n0x0500 (05:00.0): firmware applied (value 1) in "), std::string::npos) << text.out;
}

TEST_F(KestrelctlFirmware, DriverRefusalsAreReported) {
  std::string image = writeFile("refused.bin", "abc");
  // Without --values the version is 0, which the simulated driver refuses.
  Outcome load = run({"firmware", "load", "0x0500", image});
  EXPECT_EQ(load.exitStatus, 1);
  EXPECT_EQ(load.err.rfind("kestrelctl: firmware load 0x0500: -20007 driver code", 0), 0u) << load.err;
  // Every kestrelctl run starts a fresh simulated machine, so nothing is staged here.
  Outcome apply = run({"firmware", "apply", "0x0500"});
  EXPECT_EQ(apply.exitStatus, 1);
  EXPECT_EQ(apply.err.rfind("kestrelctl: firmware apply 0x0500: -20008 driver code", 0), 0u) << apply.err;
  Outcome unknown = run({"firmware", "apply", "0x0600", "1", "--json"});
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_EQ(unknown.json()["error"]["name"], "KESTREL_E_UNKNOWN_DEVICE");
}

TEST_F(KestrelctlFirmware, UnusableImageFilesAreUsageErrors) {
  std::string folder = testing::TempDir();
  std::string empty = writeFile("empty.bin", "");
  std::string huge = writeFile("huge.bin", "");
  ASSERT_EQ(truncate(huge.c_str(), int64_t{1} << 32), 0);  // sparse: 4 GiB on disk costs nothing
  std::string locked = writeFile("locked.bin", "x");
  chmod(locked.c_str(), 0);
  struct Case {
    std::string file;
    const char* message;
  } cases[] = {
      {folder + "kestrelctl_no_such_image.bin", "No such file"},
      {empty, "the file is empty"},
      {huge, "4294967296 bytes; images must be smaller than 4 GiB"},
      {folder, "not a regular file"},
      {locked, "cannot open: Permission denied"},
  };
  for (const auto& c : cases) {
    if (c.file == locked && geteuid() == 0) continue;  // root reads anything
    Outcome outcome = run({"firmware", "load", "0x0500", c.file});
    EXPECT_EQ(outcome.exitStatus, 2) << c.file;
    EXPECT_NE(outcome.err.find("firmware image '" + c.file + "'"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("Usage: kestrelctl firmware load"), std::string::npos) << outcome.err;
  }
  unlink(huge.c_str());
}

}  // namespace
}  // namespace kestrelctl_test
