// The cursor against the platform's own SetupAPI (Wine's in the Windows build): a class with
// no interfaces is an empty walk, not a failure, and its set is released.
#include <gtest/gtest.h>

#include "zyvela/protons/enumeration/windows/tDeviceInterfaceIterator.h"
#include "zyvela/status/tStatus.h"
#ifndef _WIN32
#include "simwin/machine.h"
#endif

namespace {

using nKestrel_19_5::nZYVELA000::tDeviceInterfaceIterator;
using nKestrel_19_5::nZYVELA000::tStatus;

// A class that no device registers.
const GUID kUnusedClass = {0x6b1d9c2e, 0x41f0, 0x4c7a, {0x9e, 0x33, 0x0d, 0x5a, 0x72, 0xc4, 0x18, 0xb6}};

TEST(CursorOnRealSetupApi, ClassWithoutInterfacesIsAnEmptyWalk) {
  for (int round = 0; round < 2; ++round) {
    tStatus status;
    tDeviceInterfaceIterator cursor(kUnusedClass, status);
    EXPECT_EQ(status.getCode(), 0);
    EXPECT_FALSE(cursor.isValid());
    cursor.next();
    EXPECT_FALSE(cursor.isValid());
    EXPECT_EQ(status.getCode(), 0);
  }
#ifndef _WIN32
  EXPECT_EQ(simwin::openCounts().total(), 0u) << simwin::openCounts();
#endif
}

}  // namespace
