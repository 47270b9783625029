// Growth rules of the platform layer's text and byte array.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zyvela/protons/containers/containerStorage.h"
#include "zyvela/protons/containers/tBasicString.h"
#include "zyvela/protons/containers/tVector.h"

namespace {

using nKestrel_19_5::nZYVELA000::failContainerAllocations;
using nKestrel_19_5::nZYVELA000::kBasicStringSourceFile;
using nKestrel_19_5::nZYVELA000::kVectorSourceFile;
using nKestrel_19_5::nZYVELA000::tBasicString;
using nKestrel_19_5::nZYVELA000::tVector;

// One call on the string and the state it must leave behind. `text` is null for Clear, which takes
// no argument.
struct StringStep {
  enum Op { Append, Assign, Clear } op;
  const char* text;
  const char* expectText;
  uint64_t expectCapacity;
  bool expectNewStorage;  // the text moved to other storage
};

struct StringCase {
  const char* name;
  std::vector<StringStep> steps;
};

class BasicStringGrowth : public testing::TestWithParam<StringCase> {};

TEST_P(BasicStringGrowth, ReservesExactlyWhatTheTextNeeds) {
  tBasicString text;
  for (const StringStep& step : GetParam().steps) {
    // Taken before the call, so that comparing pointers afterwards tells a move to new storage
    // from a change in place.
    const char* before = text.getText();
    switch (step.op) {
      case StringStep::Append: text.append(step.text); break;
      case StringStep::Assign: text.assign(step.text); break;
      case StringStep::Clear: text.clear(); break;
    }
    // A std::string must not be built from a null pointer, so a Clear step is named by a literal.
    SCOPED_TRACE(std::string("after ") + (step.text != nullptr ? step.text : "clear"));
    EXPECT_STREQ(text.getText(), step.expectText);
    EXPECT_EQ(text.getLength(), std::strlen(step.expectText));
    EXPECT_EQ(text.getCapacity(), step.expectCapacity);
    EXPECT_EQ(text.getText() != before, step.expectNewStorage);
    EXPECT_FALSE(text.allocationFailed);
  }
}

// Capacity counts characters without the terminator and grows to exactly the new length: 7 + 3
// gives 10, then 13, where doubling would give 14. It never shrinks: after "abcdef" the capacity
// stays 6 for "ab" and "abcd", and only "abcdefg" with its 7 characters moves the text.
INSTANTIATE_TEST_SUITE_P(
    Rules, BasicStringGrowth,
    testing::Values(
        StringCase{"AppendNoDoubling",
                   {{StringStep::Append, "0000:00", "0000:00", 7, true},
                    {StringStep::Append, ":E0", "0000:00:E0", 10, true},
                    {StringStep::Append, ":00", "0000:00:E0:00", 13, true}}},
        StringCase{"AppendWithinCapacityInPlace",
                   {{StringStep::Assign, "abcdef", "abcdef", 6, true},
                    {StringStep::Assign, "ab", "ab", 6, false},
                    {StringStep::Append, "cd", "abcd", 6, false},
                    {StringStep::Append, "efg", "abcdefg", 7, true}}},
        StringCase{"AssignLongerReplacesShorterReuses",
                   {{StringStep::Assign, "abc", "abc", 3, true},
                    {StringStep::Assign, "abcdefgh", "abcdefgh", 8, true},
                    {StringStep::Assign, "xy", "xy", 8, false}}},
        StringCase{"EmptyAssignAndClearKeepStorage",
                   {{StringStep::Assign, "abcd", "abcd", 4, true},
                    {StringStep::Assign, "", "", 4, false},
                    {StringStep::Append, "z", "z", 4, false},
                    {StringStep::Clear, nullptr, "", 4, false}}}),
    [](const testing::TestParamInfo<StringCase>& info) { return info.param.name; });

// Without storage getText() still gives a readable empty string, and assigning or appending
// nothing must not allocate, so the capacity stays 0.
TEST(BasicString, EmptyWithoutStorageReadsAsEmptyText) {
  tBasicString text;
  EXPECT_STREQ(text.getText(), "");
  EXPECT_TRUE(text.isEmpty());
  text.assign("");
  text.append("");
  EXPECT_EQ(text.getCapacity(), 0u);
}

// `count` is the length passed with the text and may be far larger than the text itself;
// `heapFailures` is the number handed to failContainerAllocations.
struct FailureCase {
  const char* name;
  bool append;
  uint64_t count;
  uint32_t heapFailures;
};

class BasicStringFailure : public testing::TestWithParam<FailureCase> {};

// The string starts full, with 3 characters in a capacity of 3, so every case needs new storage.
// The huge counts also exceed the source text, so the call has to give up before it copies
// anything.
TEST_P(BasicStringFailure, SetsTheFlagAndLeavesTheText) {
  tBasicString text;
  text.assign("abc");
  const char* storage = text.getText();
  // Set only after "abc" is stored, so that the failure hits the call under test and not the
  // preparation.
  failContainerAllocations(GetParam().heapFailures);
  const char more[] = "defgh";
  if (GetParam().append) {
    text.append(more, GetParam().count);
  } else {
    text.assign(more, GetParam().count);
  }
  failContainerAllocations(0);
  EXPECT_TRUE(text.allocationFailed);
  EXPECT_STREQ(text.getText(), "abc");
  // The same pointer shows that the old storage was neither released nor replaced.
  EXPECT_EQ(text.getText(), storage);
  EXPECT_EQ(text.getLength(), 3u);
  EXPECT_EQ(text.getCapacity(), 3u);
}

// UINT64_MAX - 2 plus the 3 characters present wraps to 0, which would seem to fit without a size
// check. PTRDIFF_MAX + 3 does not wrap but is larger than any object can be. The heap cases ask
// for 5 characters, a harmless length, so only the injected failure can stop them.
INSTANTIATE_TEST_SUITE_P(
    Cases, BasicStringFailure,
    testing::Values(FailureCase{"AppendLengthOverflow", true, UINT64_MAX - 2, 0},
                    FailureCase{"AppendBeyondAddressable", true, static_cast<uint64_t>(PTRDIFF_MAX), 0},
                    FailureCase{"AppendHeapExhausted", true, 5, 1},
                    FailureCase{"AssignLengthOverflow", false, UINT64_MAX, 0},
                    FailureCase{"AssignHeapExhausted", false, 5, 1}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The single injected failure is used up by the first append, so the second one succeeds, and
// clear() has reset the flag in between.
TEST(BasicString, ClearForgetsAnEarlierFailure) {
  tBasicString text;
  failContainerAllocations(1);
  text.append("abc");
  ASSERT_TRUE(text.allocationFailed);
  text.clear();
  EXPECT_FALSE(text.allocationFailed);
  text.append("abc");
  EXPECT_STREQ(text.getText(), "abc");
  EXPECT_FALSE(text.allocationFailed);
}

// `grows` and `capacities` are read with the same index and must have the same length.
struct VectorCase {
  const char* name;
  std::vector<uint64_t> grows;
  std::vector<uint64_t> capacities;  // after each grow
};

class VectorGrowth : public testing::TestWithParam<VectorCase> {};

// grow() takes the number of bytes to add, not the new size. When they do not fit, the capacity
// becomes the larger of twice the old one and the size needed.
TEST_P(VectorGrowth, DoublesOrTakesWhatIsNeeded) {
  tVector bytes;
  uint64_t size = 0;
  for (size_t i = 0; i < GetParam().grows.size(); ++i) {
    // Mark what is there so that the new bytes show they were zeroed, the old ones kept.
    if (size != 0) std::memset(bytes.getData(), 0xAB, size);
    bytes.grow(GetParam().grows[i]);
    const uint64_t grown = size + GetParam().grows[i];
    SCOPED_TRACE("grow " + std::to_string(i));
    // Stops the test here, since the loop below reads `grown` bytes and a failed growth would
    // leave fewer.
    ASSERT_FALSE(bytes.allocationFailed);
    EXPECT_EQ(bytes.getSize(), grown);
    EXPECT_EQ(bytes.getCapacity(), GetParam().capacities[i]);
    for (uint64_t b = 0; b < grown; ++b) ASSERT_EQ(bytes.getData()[b], b < size ? 0xAB : 0) << "byte " << b;
    size = grown;
  }
}

// Doubling: 201 bytes exceed 200 and give 400, 400 still fit, and 401 give 800. NeededBeatsDouble:
// 60 bytes are more than twice 10, so 60 is taken as it is; 65 then double it to 120.
INSTANTIATE_TEST_SUITE_P(Rules, VectorGrowth,
                         testing::Values(VectorCase{"Scratch", {200}, {200}},
                                         VectorCase{"Doubling", {200, 1, 199, 1}, {200, 400, 400, 800}},
                                         VectorCase{"NeededBeatsDouble", {10, 50, 5}, {10, 60, 120}},
                                         VectorCase{"ZeroGrowKeepsEmpty", {0, 3}, {0, 3}}),
                         [](const testing::TestParamInfo<VectorCase>& info) { return info.param.name; });

TEST(Vector, FailedGrowthSetsTheFlagAndKeepsTheBytes) {
  // Added to the 2 bytes present, the first request wraps to 1 and the second exceeds the largest
  // object without wrapping.
  const uint64_t requests[] = {UINT64_MAX, static_cast<uint64_t>(PTRDIFF_MAX)};
  for (uint64_t request : requests) {
    // A new vector for each request, so that the flag set by one cannot hide a missing one in the
    // next.
    tVector bytes;
    bytes.grow(2);
    bytes.grow(request);
    EXPECT_TRUE(bytes.allocationFailed) << request;
    EXPECT_EQ(bytes.getSize(), 2u);
    EXPECT_EQ(bytes.getCapacity(), 2u);
  }
  // A first growth that fails leaves the vector without any storage.
  tVector exhausted;
  failContainerAllocations(1);
  exhausted.grow(200);
  EXPECT_TRUE(exhausted.allocationFailed);
  EXPECT_EQ(exhausted.getSize(), 0u);
  EXPECT_EQ(exhausted.getData(), nullptr);
}

TEST(Containers, NameTheirOwnSourceFiles) {
  EXPECT_STREQ(kBasicStringSourceFile, "zyvela/protons/containers/tBasicString.cpp");
  EXPECT_STREQ(kVectorSourceFile, "zyvela/protons/containers/tVector.cpp");
}

}  // namespace
