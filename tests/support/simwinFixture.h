// The fixture for every test that runs on simwin: it installs a machine before the test and,
// after it, checks that the test left nothing open and clears what tests may have armed.
#pragma once

#include <gtest/gtest.h>

#include "simwin/machine.h"

namespace simwin {

class SimwinFixture : public ::testing::Test {
 protected:
  // The machine SetUp installs; the default is an empty machine (no kestrel devices).
  virtual MachineSpec machine() const { return MachineSpec(); }

  void SetUp() override;
  void TearDown() override;

  // Replaces the machine in the middle of a test.
  void useMachine(const MachineSpec& description) { setMachine(description); }

  // What was open when the test began (zero unless something outside the test holds a
  // resource, such as a library's process-wide lock).
  const OpenCounts& countsAtStart() const { return atStart_; }

 private:
  OpenCounts atStart_;
};

// A fixture on the built-in default machine.
class DefaultMachineFixture : public SimwinFixture {
 protected:
  MachineSpec machine() const override { return defaultMachine(); }
};

}  // namespace simwin
