// Scripted answers of the simulated driver.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/simwin/driver/driverRequests.h"

namespace {

using namespace driverTest;
class DriverScript : public NothingLeftOpen {};
namespace attr = simwin::attribute;
namespace st = simwin::driverStatus;

TEST_F(DriverScript, ScriptedErrorReplacesTheAnswerAndDoesNothing) {
  KestrelDriver driver(identityAt(0, 0, 0));
  // A negative status stands for an error: the request is answered with it and is not run. The
  // second argument becomes the reply's size, so 40 is reported although the buffer is untouched.
  driver.scriptReply(-12345, 40);
  char buffer[64];
  std::memset(buffer, 0xCC, sizeof buffer);
  const GetResult r = get(driver, attr::kModelName, buffer, sizeof buffer);
  EXPECT_EQ(r.call.error, 0u);
  EXPECT_EQ(r.status, -12345);
  EXPECT_EQ(r.size, 40u);
  EXPECT_EQ(static_cast<unsigned char>(buffer[0]), 0xCC);

  driver.scriptReply(-7, 0);
  EXPECT_EQ(setU32(driver, attr::kBeacon, 1).status, -7);
  // The set used up the entry, so this get is answered from the real state.
  EXPECT_EQ(getU32(driver, attr::kBeacon), 0u) << "a scripted error let the set happen";
}

TEST_F(DriverScript, ScriptedSuccessOrWarningLetsTheRequestRun) {
  KestrelDriver driver(identityAt(0, 0, 0));
  // With status 0 the request runs and fills the buffer, but the scripted size still wins: 12 is
  // reported for a name of 26 characters.
  driver.scriptReply(0, 12);
  char buffer[64] = {};
  const GetResult r = get(driver, attr::kModelName, buffer, sizeof buffer);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.size, 12u);
  EXPECT_STREQ(buffer, "Kestrel KX16 Cable Adapter");

  // A positive status is a warning and not an error, so the beacon really is switched on.
  driver.scriptReply(555, 0);
  EXPECT_EQ(setU32(driver, attr::kBeacon, 1).status, 555);
  EXPECT_EQ(getU32(driver, attr::kBeacon), 1u);
}

TEST_F(DriverScript, EntriesAreTakenInOrderOneEach) {
  KestrelDriver driver(identityAt(0, 0, 0));
  driver.scriptReply(-1, 0);
  // Replies and call failures share one queue; a failure put in between comes out in between.
  driver.scriptCallFailure(ERROR_GEN_FAILURE);
  driver.scriptReply(2, 0);
  EXPECT_EQ(apply(driver, 0).status, -1);
  const StatusResult failed = apply(driver, 0);
  EXPECT_EQ(failed.call.error, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(failed.call.bytes, 0u);
  // A failed call has no reply, so the status still holds the filling it had before the call.
  EXPECT_EQ(failed.status, 0x55555555) << "a failed call wrote its reply";
  EXPECT_EQ(apply(driver, 0).status, 2);
  // The fourth apply finds the script empty and gets the driver's own answer.
  EXPECT_EQ(apply(driver, 0).status, st::kNothingStaged) << "the script did not run out";
}

TEST_F(DriverScript, CallFailureTakesAnyRequestAndDoesNothing) {
  KestrelDriver driver(identityAt(0, 0, 0));
  driver.scriptCallFailure(ERROR_DEVICE_REMOVED);
  const StatusResult r = setU32(driver, attr::kBeacon, 1);
  EXPECT_EQ(r.call.calls, 1);
  EXPECT_EQ(r.call.error, static_cast<DWORD>(ERROR_DEVICE_REMOVED));
  EXPECT_EQ(getU32(driver, attr::kBeacon), 0u);

  driver.scriptCallFailure(ERROR_NOT_READY);
  unsigned char input[24] = {};
  // A call failure is taken before the code is looked at, so even an unknown code uses it up. The
  // same call repeated then fails in its ordinary way.
  EXPECT_EQ(send(driver, 0x12345678u, input, 24, nullptr, 0).error, static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(send(driver, 0x12345678u, input, 24, nullptr, 0).error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(DriverScript, ReplyEntryWaitsForARequestWithAReply) {
  KestrelDriver driver(identityAt(0, 0, 0));
  driver.scriptReply(-99, 0);
  // Wrong sizes and requests without a reply leave the entry in place.
  unsigned char input[24] = {};
  unsigned char output[8];
  // An input of 7 bytes where the apply request has 8.
  EXPECT_EQ(send(driver, KESTREL_IOCTL_APPLY_FIRMWARE, input, 7, output, 4).error,
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(send(driver, 0x807AE0F0u, input, 24, output, 8).error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  // A stop has no output buffer, so a scripted reply has nowhere to go and is kept.
  const uint64_t unknownHandle = 42;
  EXPECT_EQ(send(driver, ZYVELA_IOCTL_ASYNC_STOP, &unknownHandle, 8, nullptr, 0).error,
            static_cast<DWORD>(ERROR_NOT_FOUND));
  // Three failed requests later the entry is still first in line.
  EXPECT_EQ(apply(driver, 0).status, -99);
}

TEST_F(DriverScript, ClearDropsEveryEntry) {
  KestrelDriver driver(identityAt(0, 0, 0));
  driver.scriptReply(-1, 0);
  driver.scriptCallFailure(ERROR_GEN_FAILURE);
  // Drops entries of both kinds, so the apply below neither fails as a call nor gets the scripted
  // -1.
  driver.clearScript();
  const StatusResult r = apply(driver, 0);
  EXPECT_EQ(r.call.error, 0u);
  EXPECT_EQ(r.status, st::kNothingStaged);
}

}  // namespace
