// Firmware of the simulated driver: load stages a copy, apply installs it.
#include <gtest/gtest.h>

#include <vector>

#include "tests/simwin/driver/driverRequests.h"

namespace {

using namespace driverTest;
class DriverFirmware : public NothingLeftOpen {};
namespace attr = simwin::attribute;
namespace fw = simwin::firmware;
namespace st = simwin::driverStatus;

// Byte i is seed + 7 * i cut to 8 bits, so an image can be rebuilt from its size and seed: seed 3
// gives 3, 10, 17 and so on. Two images of equal size whose seeds differ by less than 256 differ
// at every byte, which keeps image(64, 1) and image(64, 9) from passing for the same image.
std::vector<unsigned char> image(std::size_t size, unsigned char seed) {
  std::vector<unsigned char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
  return bytes;
}

TEST_F(DriverFirmware, LoadThenApplyInstallsTheStagedVersion) {
  KestrelDriver driver(identityAt(0, 0, 0));
  std::vector<unsigned char> bytes = image(1000, 3);
  const uint32_t sum = fw::checksum(bytes.data(), bytes.size());
  EXPECT_EQ(load(driver, fw::version(3, 1, 2), sum, bytes.data(), 1000).status, st::kOk);
  // The driver keeps its own copy.
  bytes.assign(bytes.size(), 0);
  EXPECT_EQ(driver.stagedFirmwareSize(), 1000u);
  EXPECT_EQ(getText(driver, attr::kPendingFirmwareVersion), "3.1.2");
  EXPECT_EQ(getU32(driver, attr::kStagedFirmwareSize), 1000u);
  // Staging touches the pending version only; the running version stays until an apply installs
  // the image.
  EXPECT_EQ(getText(driver, attr::kFirmwareVersion), "2.4.0");

  // Verify answers with the status of a good image but changes nothing: the version, the staged
  // size and the count checked next are as before.
  EXPECT_EQ(apply(driver, fw::kApplyVerify).status, st::kOk);
  EXPECT_EQ(getText(driver, attr::kFirmwareVersion), "2.4.0");
  EXPECT_EQ(driver.stagedFirmwareSize(), 1000u);
  EXPECT_EQ(driver.appliedFirmwareCount(), 0u);

  // Only this apply moves the pending version to the running one. It also uses up the staged
  // image, so the pending text is empty and both sizes read 0.
  EXPECT_EQ(apply(driver, fw::kApplyNow).status, st::kOk);
  EXPECT_EQ(getText(driver, attr::kFirmwareVersion), "3.1.2");
  EXPECT_EQ(getText(driver, attr::kPendingFirmwareVersion), "");
  EXPECT_EQ(getU32(driver, attr::kStagedFirmwareSize), 0u);
  EXPECT_EQ(driver.stagedFirmwareSize(), 0u);
  EXPECT_EQ(driver.appliedFirmwareCount(), 1u);

  // The image was consumed above, so a repeated apply is refused and the count stays at 1.
  EXPECT_EQ(apply(driver, fw::kApplyNow).status, st::kNothingStaged);
  EXPECT_EQ(driver.appliedFirmwareCount(), 1u);
}

TEST_F(DriverFirmware, RefusedLoadsKeepWhatWasStaged) {
  KestrelDriver driver(identityAt(0, 0, 0));
  const std::vector<unsigned char> good = image(64, 1);
  // ASSERT, because the checks in the loop compare against this staged image of 64 bytes and
  // version 1.0.0.
  ASSERT_EQ(load(driver, fw::version(1, 0, 0), fw::kNoChecksum, good.data(), 64).status, st::kOk);
  const std::vector<unsigned char> other = image(64, 9);
  const uint32_t sum = fw::checksum(other.data(), other.size());
  struct Case {
    const char* what;
    uint32_t value1;
    uint32_t value2;
    const void* image;
    uint32_t size;
    int32_t status;
  };
  // The order of the driver's checks shows in two rows. A null image of size 0 is reported as
  // empty, so the size is looked at before the pointer. The too large row passes a size far beyond
  // its 64-byte buffer, so that size has to be refused before the image is read.
  const Case cases[] = {
      {"null image", fw::version(2, 0, 0), 0, nullptr, 64, st::kNullBuffer},
      {"empty image", fw::version(2, 0, 0), 0, other.data(), 0, st::kImageEmpty},
      {"null and empty", fw::version(2, 0, 0), 0, nullptr, 0, st::kImageEmpty},
      {"too large", fw::version(2, 0, 0), 0, other.data(), fw::kMaxImageSize + 1, st::kImageTooLarge},
      {"version 0", 0, 0, other.data(), 64, st::kInvalidValue},
      {"bad checksum", fw::version(2, 0, 0), sum + 1, other.data(), 64, st::kChecksumMismatch},
      {"same image again", fw::version(1, 0, 0), 0, good.data(), 64, st::kImageAlreadyStaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StatusResult r = load(driver, c.value1, c.value2, c.image, c.size);
    // A refusal is no failed call: the request completes without an error and the reason comes in
    // the reply's status.
    EXPECT_EQ(r.call.error, 0u);
    EXPECT_EQ(r.status, c.status);
    // Looked at after each row, so a refused load that disturbs the staged image fails under that
    // row's name.
    EXPECT_EQ(getText(driver, attr::kPendingFirmwareVersion), "1.0.0");
    EXPECT_EQ(driver.stagedFirmwareSize(), 64u);
  }
  // The largest image is accepted, and a new image replaces the staged one.
  const std::vector<unsigned char> largest(fw::kMaxImageSize, 0x5A);
  EXPECT_EQ(load(driver, fw::version(2, 0, 0), 0, largest.data(), fw::kMaxImageSize).status, st::kOk);
  EXPECT_EQ(driver.stagedFirmwareSize(), fw::kMaxImageSize);
  EXPECT_EQ(getText(driver, attr::kPendingFirmwareVersion), "2.0.0");
}

TEST_F(DriverFirmware, ApplyRules) {
  KestrelDriver driver(identityAt(0, 0, 0));
  EXPECT_EQ(apply(driver, fw::kApplyNow).status, st::kNothingStaged);
  EXPECT_EQ(apply(driver, fw::kApplyVerify).status, st::kNothingStaged);
  // Nothing is staged yet, but the answer is the invalid value: the apply value is checked before
  // the staged image.
  EXPECT_EQ(apply(driver, 2).status, st::kInvalidValue);

  const std::vector<unsigned char> bytes = image(16, 0);
  ASSERT_EQ(load(driver, fw::version(2, 4, 0), 0, bytes.data(), 16).status, st::kOk);
  // A bad value must not cost the staged image; its 16 bytes are still there for the applies
  // below.
  EXPECT_EQ(apply(driver, 7).status, st::kInvalidValue);
  EXPECT_EQ(driver.stagedFirmwareSize(), 16u);
  // 2.4.0 is already running: a warning, and the image is installed all the same.
  EXPECT_EQ(apply(driver, fw::kApplyVerify).status, st::kFirmwareUnchanged);
  EXPECT_EQ(apply(driver, fw::kApplyNow).status, st::kFirmwareUnchanged);
  // One, not two: the verify gave the same warning without being counted as an install.
  EXPECT_EQ(driver.appliedFirmwareCount(), 1u);
  EXPECT_EQ(driver.stagedFirmwareSize(), 0u);
}

TEST_F(DriverFirmware, VersionTextCoversTheWholeRange) {
  KestrelDriver driver(identityAt(0, 0, 0));
  const unsigned char byte = 1;
  // These are the largest values of one 16-bit and two 8-bit numbers, 32 bits in all. A part that
  // was cut short or printed as signed would show in the text. The image of one byte is the
  // shortest a load can carry, since size 0 is refused.
  ASSERT_EQ(load(driver, fw::version(65535, 255, 255), 0, &byte, 1).status, st::kOk);
  ASSERT_EQ(apply(driver, fw::kApplyNow).status, st::kOk);
  EXPECT_EQ(getText(driver, attr::kFirmwareVersion), "65535.255.255");
}

}  // namespace
