// On simwin, every case of the conformance program must leave nothing open: a listener compares
// simwin's open resources after each test with those before it.
#include <gtest/gtest.h>

#include "simwin/machine.h"

namespace {

class NothingLeftOpen : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { before_ = simwin::openCounts(); }
  void OnTestEnd(const ::testing::TestInfo& test) override {
    EXPECT_EQ(simwin::openCounts(), before_) << test.test_suite_name() << "." << test.name() << " left simwin resources open";
  }
  simwin::OpenCounts before_;
};

const bool kInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NothingLeftOpen);
  return true;
}();

}  // namespace
