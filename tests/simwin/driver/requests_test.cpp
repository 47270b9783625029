// How the simulated driver treats requests as calls: sizes, codes, the whole reply.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/simwin/driver/driverRequests.h"

namespace {

using namespace driverTest;
class DriverRequests : public NothingLeftOpen {};

// A request code with the exact input and output sizes it takes, in bytes.
struct Shape {
  DWORD code;
  DWORD input;
  DWORD output;
};

// The status fills the last 4 bytes of each reply. The get reply is 8 bytes long because the
// value's size comes before the status.
const Shape kShapes[] = {
    {KESTREL_IOCTL_GET_ATTRIBUTE, 24, 8},
    {KESTREL_IOCTL_SET_ATTRIBUTE, 24, 4},
    {KESTREL_IOCTL_LOAD_FIRMWARE_IMAGE, 24, 4},
    {KESTREL_IOCTL_APPLY_FIRMWARE, 8, 4},
};

TEST_F(DriverRequests, WrongSizesFailTheCallAndWriteNothing) {
  KestrelDriver driver(identityAt(0, 0, 0));
  for (const Shape& s : kShapes) {
    // Only one side is wrong at a time: one byte short, one byte long, or nothing. For the apply
    // request that means inputs of 7, 9 and 0 with output 4, then outputs of 3, 5 and 0 with input
    // 8.
    const std::pair<DWORD, DWORD> wrong[] = {
        {s.input - 1, s.output}, {s.input + 1, s.output}, {0, s.output},
        {s.input, s.output - 1}, {s.input, s.output + 1}, {s.input, 0},
    };
    for (const auto& w : wrong) {
      SCOPED_TRACE(testing::Message() << std::hex << s.code << std::dec << " in " << w.first << " out " << w.second);
      // Both arrays are larger than the longest sizes tried, 25 bytes in and 9 out, so a size that
      // is one too long still names real memory.
      unsigned char input[32] = {};
      unsigned char output[16];
      std::memset(output, 0xCC, sizeof output);
      const Completion c = send(driver, s.code, input, w.first, output, w.second);
      // A wrong size fails the call itself, with one completion and no bytes. There is no reply
      // and so no driver status to look at.
      EXPECT_EQ(c.calls, 1);
      EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(c.bytes, 0u);
      EXPECT_EQ(output[0], 0xCC);
    }
    SCOPED_TRACE(s.code);
    unsigned char output[16];
    // Right sizes do not make up for a missing buffer: a null input, and below a null output, fail
    // just like a wrong size.
    EXPECT_EQ(send(driver, s.code, nullptr, s.input, output, s.output).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    unsigned char input[32] = {};
    EXPECT_EQ(send(driver, s.code, input, s.input, nullptr, s.output).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(DriverRequests, RightSizesAlwaysGetTheWholeReply) {
  KestrelDriver driver(identityAt(0, 0, 0));
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.code);
    unsigned char input[32] = {};  // attribute 0, null buffers, version 0: every one a driver error
    unsigned char output[16];
    std::memset(output, 0xCC, sizeof output);
    const Completion c = send(driver, s.code, input, s.input, output, s.output);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.error, 0u);
    EXPECT_EQ(c.bytes, s.output);
    int32_t status = 0;
    // Counting back from the end finds the status in both reply shapes: offset 4 in the 8-byte
    // reply, offset 0 in the 4-byte ones.
    std::memcpy(&status, output + s.output - 4, sizeof status);
    EXPECT_LT(status, 0);
    // The first byte behind the reply has to keep its filling.
    EXPECT_EQ(output[s.output], 0xCC) << "wrote past the reply";
  }
}

TEST_F(DriverRequests, UnknownCodesAreInvalidFunctions) {
  KestrelDriver driver(identityAt(0, 0, 0));
  for (DWORD code : {0x807AE000u, 0x807AE014u, 0x807AE0F0u, 0x0022FC08u, 0u}) {
    SCOPED_TRACE(code);
    // These sizes fit the get request, so the code alone is what the driver can object to.
    unsigned char input[24] = {};
    unsigned char output[8];
    const Completion c = send(driver, code, input, sizeof input, output, sizeof output);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  }
}

// With METHOD_BUFFERED the input and output may be the same memory.
TEST_F(DriverRequests, ReplyMayOverwriteItsOwnRequest) {
  KestrelDriver driver(identityAt(0, 0, 0));
  uint32_t value = 0;
  kestrelAttributeRequest request{simwin::attribute::kLinkWidth, 0, addressOf(&value), 4, 0};
  // The same address is input and output. The driver has to take the attribute and the value's
  // address from the request before its 8-byte reply lands on the first 8 of those 24 bytes.
  const Completion c = send(driver, KESTREL_IOCTL_GET_ATTRIBUTE, &request, 24, &request, 8);
  EXPECT_EQ(c.error, 0u);
  kestrelGetAttributeReply reply;
  std::memcpy(&reply, &request, sizeof reply);
  EXPECT_EQ(reply.size, 4u);
  EXPECT_EQ(reply.status, 0);
  // The value goes to the address given in the request, apart from the reply, so both must arrive.
  EXPECT_EQ(value, 16u);
}

}  // namespace
