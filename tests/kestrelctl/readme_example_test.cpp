// The C example of README.md, compiled from the README itself, runs against libkestrel.so.
#include <gtest/gtest.h>

#include "machines.h"
#include "runKestrelctl.h"

namespace kestrelctl_test {
namespace {

TEST(ReadmeExample, ListsTheDevicesWithTheirSerialNumbers) {
  Outcome outcome = runProgram(KESTREL_README_EXAMPLE, {});
  EXPECT_EQ(outcome.exitStatus, 0) << outcome.err;
  EXPECT_NE(outcome.out.find("device 0x"), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find(": serial number KS"), std::string::npos) << outcome.out;
  expectNothingOpen(outcome);

  Outcome one = runProgram(KESTREL_README_EXAMPLE, {}, writeFile("example.json", oneDeviceMachine("KST-9", "m")));
  EXPECT_EQ(one.exitStatus, 0) << one.err;
  EXPECT_EQ(one.out, "1 device(s)\ndevice 0x0500: serial number KST-9\n");
  expectNothingOpen(one);
}

}  // namespace
}  // namespace kestrelctl_test
