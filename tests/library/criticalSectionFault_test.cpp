// The lock's initialisation failure, injected into the simulated InitializeCriticalSectionEx.
#include <gtest/gtest.h>

#include <string>

#include "simwin/machine.h"
#include "tests/support/simwinFixture.h"
#include "zyerr/Exception.h"
#include "zyvela/quarks/synchronization/tCriticalSection.h"
#include "zyvela/status/tStatus.h"

namespace nKestrel_19_5 {
namespace {

using nZYVELA000::statusOf;
using nZYVELA000::tCriticalSection;
using nZYVELA000::tStatus;
using nZYVELA000::tStatusScope;

// The error code given to the injected failure; the tests below expect it to come out as -52000.
constexpr DWORD kErrorNotEnoughMemory = 8;

using CriticalSectionFaultTest = simwin::SimwinFixture;

TEST_F(CriticalSectionFaultTest, FailureIsRecordedAsMinus52000) {
  simwin::injectFailure("InitializeCriticalSectionEx", kErrorNotEnoughMemory);
  tStatus status;
  // Given a plain tStatus, the constructor does not throw: it records the error there and leaves a
  // lock object that reports itself uninitialised.
  tCriticalSection lock(status);
  EXPECT_FALSE(lock.isInitialised());
  EXPECT_EQ(-52000, status.getCode());
  EXPECT_STREQ("kestrel", status.component);
  EXPECT_STREQ("zyvela/quarks/synchronization/tCriticalSection.cpp", status.file);
  EXPECT_NE(0u, status.line);
}

TEST_F(CriticalSectionFaultTest, OwnersScopeRaisesTheFailure) {
  simwin::injectFailure("InitializeCriticalSectionEx", kErrorNotEnoughMemory);
  int32_t code = 0;
  std::string details;
  try {
    // The temporary scope lives until the end of this declaration, past the lock's constructor, so
    // a failure recorded in it leaves the line as an exception and ADD_FAILURE is not reached.
    tCriticalSection lock(statusOf(tStatusScope()));
    ADD_FAILURE() << "the scope did not raise";
  } catch (const zyerr::Exception& exception) {
    // The code is read through the base class, while the place of the failure is in the text of
    // what().
    code = static_cast<const zyerr::ExceptionBase&>(exception).status().code;
    details = exception.what();
  }
  EXPECT_EQ(-52000, code);
  EXPECT_NE(std::string::npos, details.find("\"file\":\"zyvela/quarks/synchronization/tCriticalSection.cpp\""));
  EXPECT_NE(std::string::npos, details.find("\"component\":\"kestrel\""));
}

TEST_F(CriticalSectionFaultTest, InitialisedLockIsDeletedOnDestruction) {
  {
    // The inner block ends the lock's life before the second count is read. No other lock is open
    // here, hence exactly 1.
    tCriticalSection lock(statusOf(tStatusScope()));
    EXPECT_TRUE(lock.isInitialised());
    EXPECT_EQ(1u, simwin::openCounts().criticalSections);
  }
  EXPECT_EQ(0u, simwin::openCounts().criticalSections);
}

}  // namespace
}  // namespace nKestrel_19_5
