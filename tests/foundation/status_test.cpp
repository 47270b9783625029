/*
 * Checks how a zyerr::Status holds a code with its JSON details and how the details buffer is
 * made, enlarged, handed over and freed. Everything about the buffer goes through the status's
 * reallocate callback, which the tests replace to force a refusal or record a request. Codes
 * follow one precedence rule shared by takesCode, setCode and mergeStatus. growForWriter links the
 * status to the JSON writer, which asks it for room until a member fits or growth is refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/foundation/test_reallocate.h"
#include "zyerr/Status.h"
#include "zyerr/json.h"

namespace {

using namespace zyerr;
using testing_support::StatusGuard;

std::string text(const Status& status) { return status.json != nullptr ? status.json : "<none>"; }

// A status without a buffer must report capacity 0. Otherwise the bytes after the text are zero
// and the last byte is the marker, whatever operation came before.
bool wellFormatted(const Status& status) {
  if (status.json == nullptr) return status.capacity == 0;
  const size_t length = std::strlen(status.json);
  for (size_t i = length; i + 1 < status.capacity; ++i) {
    if (status.json[i] != 0) return false;
  }
  return status.json[status.capacity - 1] == kJsonEndMarker;
}

TEST(Status, StartsEmptyWithTheDefaultCallback) {
  Status status;
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.capacity, 0u);
  EXPECT_EQ(status.reallocate, &defaultReallocate);
  EXPECT_EQ(status.json, nullptr);
}

struct PrecedenceCase {
  int32_t held;
  int32_t offered;
  bool taken;
};
// An error replaces a warning or nothing, a warning replaces nothing but 0, and 0 is never taken.
// The pair of extremes would overflow if the codes were compared by subtraction.
const PrecedenceCase kPrecedence[] = {
    {0, 0, false},   {0, -5, true},   {0, 3, true},   {3, -5, true},  {3, 0, false},
    {3, 4, false},   {3, 3, false},   {-5, -7, false}, {-5, 4, false}, {-5, 0, false},
    {-5, -5, false}, {INT32_MAX, INT32_MIN, true},
};

TEST(Status, PrecedenceRuleForSetCodeAndMerge) {
  for (const PrecedenceCase& c : kPrecedence) {
    SCOPED_TRACE(std::to_string(c.held) + " offered " + std::to_string(c.offered));
    // The bare rule is checked first; setCode and mergeStatus must then reach the same decision.
    EXPECT_EQ(takesCode(c.held, c.offered), c.taken);

    Status set;
    set.code = c.held;
    EXPECT_EQ(setCode(set, c.offered), c.taken);
    EXPECT_EQ(set.code, c.taken ? c.offered : c.held);

    Status destination, source;
    // Declared after the statuses and so destroyed before them, while their references are still
    // valid.
    StatusGuard guardDestination{destination}, guardSource{source};
    destination.code = c.held;
    source.code = c.offered;
    // Details are present even in the cases that offer code 0, to show that the code alone decides
    // about a merge.
    ASSERT_TRUE(copyJson(source, "{\"s\":1}"));
    char* sourceBuffer = source.json;
    EXPECT_EQ(mergeStatus(destination, source), c.taken);
    EXPECT_EQ(destination.code, c.taken ? c.offered : c.held);
    EXPECT_EQ(source.code, c.offered);
    // Refused: nothing moves, not even the text.
    EXPECT_EQ(source.json, c.taken ? nullptr : sourceBuffer);
    EXPECT_EQ(text(destination), c.taken ? "{\"s\":1}" : "<none>");
  }
}

TEST(Status, SetCodeResetsTheDetailsOfAReplacedWarning) {
  Status status;
  StatusGuard guard{status};
  ASSERT_TRUE(setCode(status, 3));
  EXPECT_EQ(status.json, nullptr);  // no buffer is made just for a code
  ASSERT_TRUE(copyJson(status, "{\"warning\":1}"));
  // The old text described the warning, so it is reset to an empty object in the buffer that
  // already exists.
  ASSERT_TRUE(setCode(status, -5));
  EXPECT_EQ(text(status), "{}");
  EXPECT_TRUE(wellFormatted(status));
  ASSERT_TRUE(copyJson(status, "{\"error\":1}"));
  EXPECT_FALSE(setCode(status, -7));
  EXPECT_EQ(text(status), "{\"error\":1}");
}

TEST(DefaultReallocate, SizesAndRefusals) {
  struct Case {
    uint32_t request;
    uint32_t capacity;
  };
  // A request is rounded up to a power of two, with 512 as the smallest. So 513 gives 1024, and
  // 70000 gives 131072 because 65536 is too small.
  const Case cases[] = {{1, 512}, {4, 512}, {100, 512}, {512, 512}, {513, 1024}, {1024, 1024},
                        {1025, 2048}, {70000, 131072}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Status status;
    StatusGuard guard{status};
    ASSERT_TRUE(defaultReallocate(status, c.request));
    EXPECT_EQ(status.capacity, c.capacity);
    EXPECT_EQ(text(status), "{}");
    EXPECT_TRUE(wellFormatted(status));
  }

  Status status;
  StatusGuard guard{status};
  // 0x80000000 and above is refused, and the status stays as it was.
  EXPECT_FALSE(defaultReallocate(status, 0x80000000u));
  EXPECT_FALSE(defaultReallocate(status, UINT32_MAX));
  EXPECT_EQ(status.capacity, 0u);
  EXPECT_EQ(status.json, nullptr);
  EXPECT_TRUE(defaultReallocate(status, 0));  // freeing nothing is fine

  ASSERT_TRUE(copyJson(status, "{\"a\":\"kept\"}"));
  char* first = status.json;
  EXPECT_TRUE(defaultReallocate(status, 300));  // not above the capacity: nothing changes
  EXPECT_EQ(status.json, first);
  EXPECT_EQ(status.capacity, 512u);
  // A refused request must also leave an existing buffer and its text in place.
  EXPECT_FALSE(defaultReallocate(status, 0x80000000u));
  EXPECT_EQ(status.json, first);

  // Rounded to 4096. The text moves along, and the zero fill and marker are set up again for the
  // new size.
  ASSERT_TRUE(defaultReallocate(status, 3000));
  EXPECT_EQ(status.capacity, 4096u);
  EXPECT_EQ(text(status), "{\"a\":\"kept\"}");
  EXPECT_TRUE(wellFormatted(status));

  // A request for 0 frees the buffer and brings the status back to capacity 0 and a null pointer.
  EXPECT_TRUE(defaultReallocate(status, 0));
  EXPECT_EQ(status.capacity, 0u);
  EXPECT_EQ(status.json, nullptr);
}

TEST(CopyJson, GrowsToFitAndDefaultsToAnEmptyObject) {
  Status status;
  StatusGuard guard{status};
  ASSERT_TRUE(copyJson(status, nullptr));
  EXPECT_EQ(text(status), "{}");
  EXPECT_EQ(status.capacity, 512u);

  // The text has 608 characters and needs 610 bytes with terminator and marker, so 512 is not
  // enough.
  const std::string longText = "{\"a\":\"" + std::string(600, 'x') + "\"}";
  ASSERT_TRUE(copyJson(status, longText.c_str()));
  EXPECT_EQ(text(status), longText);
  EXPECT_EQ(status.capacity, 1024u);
  EXPECT_TRUE(wellFormatted(status));

  // 510 characters fill a 512-byte buffer exactly; 511 need the next size.
  Status exact;
  StatusGuard guardExact{exact};
  // Not JSON at all: copyJson does not parse its text, and only the length matters here.
  ASSERT_TRUE(copyJson(exact, std::string(510, 'x').c_str()));
  EXPECT_EQ(exact.capacity, 512u);
  ASSERT_TRUE(copyJson(exact, std::string(511, 'x').c_str()));
  EXPECT_EQ(exact.capacity, 1024u);

  Status failing;
  failing.reallocate = testing_support::failingReallocate;
  EXPECT_FALSE(copyJson(failing, "{}"));
  EXPECT_EQ(failing.json, nullptr);
}

TEST(MergeStatus, DifferentCallbacksCopyTheText) {
  Status destination;
  StatusGuard guardDestination{destination};
  Status source;
  // Different callbacks may manage memory differently, so the destination cannot take over this
  // buffer and gets a copy of the text.
  source.reallocate = testing_support::reallocateUpTo512;
  StatusGuard guardSource{source};
  source.code = -5;
  ASSERT_TRUE(copyJson(source, "{\"from\":\"source\"}"));
  char* sourceBuffer = source.json;

  ASSERT_TRUE(mergeStatus(destination, source));
  EXPECT_EQ(destination.code, -5);
  EXPECT_EQ(text(destination), "{\"from\":\"source\"}");
  EXPECT_NE(destination.json, sourceBuffer);
  EXPECT_EQ(source.json, sourceBuffer);  // the source keeps its buffer
  EXPECT_EQ(text(source), "{\"from\":\"source\"}");
}

TEST(MergeStatus, SameCallbackHandsTheBufferOver) {
  Status destination, source;
  StatusGuard guardDestination{destination}, guardSource{source};
  // A warning, so that the error -9 below is taken and the old buffer has to go.
  destination.code = 2;
  ASSERT_TRUE(copyJson(destination, "{\"old\":1}"));  // freed by the merge
  source.code = -9;
  ASSERT_TRUE(copyJson(source, "{\"new\":1}"));
  char* sourceBuffer = source.json;

  ASSERT_TRUE(mergeStatus(destination, source));
  EXPECT_EQ(destination.json, sourceBuffer);
  EXPECT_EQ(destination.capacity, 512u);
  EXPECT_EQ(text(destination), "{\"new\":1}");
  EXPECT_EQ(source.json, nullptr);
  EXPECT_EQ(source.capacity, 0u);
  // Only the buffer moves; the source still knows its code.
  EXPECT_EQ(source.code, -9);
}

TEST(GrowForWriter, DoublesAndKeepsTheCursorOffset) {
  Status status;
  StatusGuard guard{status};
  ASSERT_TRUE(copyJson(status, "{\"a\":1}"));
  char* cursor = jsonFindEnd(status.json);
  // From here on moved replaces cursor, because growth may put the text at another address.
  char* moved = growForWriter(cursor, &status);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(status.capacity, 1024u);
  // The closing brace of {"a":1} is at offset 6 before and after the move.
  EXPECT_EQ(moved, status.json + 6);
  EXPECT_EQ(text(status), "{\"a\":1}");

  // A member too big for 1024 bytes makes the writer ask until it fits.
  const JsonGrower grower{growForWriter, &status};
  const std::string big(3000, 'v');
  // The finished text takes 3014 characters, 3016 bytes in all. So 1024 grows to 2048, which is
  // still too small, and then to 4096.
  ASSERT_NE(jsonAppendString(moved, "b", big.c_str(), &grower), nullptr);
  EXPECT_EQ(status.capacity, 4096u);
  EXPECT_EQ(text(status), "{\"a\":1,\"b\":\"" + big + "\"}");
  EXPECT_TRUE(wellFormatted(status));
}

TEST(GrowForWriter, Refusals) {
  Status empty;
  char dummy[] = "{}";
  EXPECT_EQ(growForWriter(dummy + 1, &empty), nullptr);  // capacity 0
  EXPECT_EQ(growForWriter(nullptr, &empty), nullptr);

  // Capacity limits, checked with a callback that only records the request.
  static uint32_t requested;
  struct Recorder {
    static bool reallocate(Status&, uint32_t capacity) {
      // Refusing right after the record means that the capacities claimed below serve just for the
      // arithmetic; small really has eight bytes.
      requested = capacity;
      return false;
    }
  };
  char small[8];
  ASSERT_TRUE(jsonSetText(small, sizeof small, "{}"));
  Status fake;
  fake.reallocate = Recorder::reallocate;
  fake.json = small;
  fake.capacity = 0x40000001;  // 2K - 4 = 0x7FFFFFFE: refused before any request
  requested = 0;
  EXPECT_EQ(growForWriter(small + 1, &fake), nullptr);
  EXPECT_EQ(requested, 0u);
  fake.capacity = 0x40000000;  // the largest capacity that may still grow
  EXPECT_EQ(growForWriter(small + 1, &fake), nullptr);
  // Twice the capacity less two: 0x80000000 - 2 = 0x7FFFFFFE.
  EXPECT_EQ(requested, 0x7FFFFFFEu);
  // Below the two bytes that terminator and marker take, so it is refused before the callback is
  // asked.
  fake.capacity = 1;
  requested = 0;
  EXPECT_EQ(growForWriter(small + 1, &fake), nullptr);
  EXPECT_EQ(requested, 0u);

  Status failing;
  // The buffer already has the 512 bytes this callback allows, so growing fails and the old text
  // must survive.
  failing.reallocate = testing_support::reallocateUpTo512;
  StatusGuard guardFailing{failing};
  ASSERT_TRUE(copyJson(failing, "{}"));
  EXPECT_EQ(growForWriter(failing.json + 1, &failing), nullptr);
  EXPECT_EQ(failing.capacity, 512u);
  EXPECT_EQ(text(failing), "{}");

  // After growing, a text that is not well formed gives no cursor.
  Status broken;
  StatusGuard guardBroken{broken};
  // copyJson accepts the unfinished object. The cursor below stands on its terminator at offset 5,
  // and with no closing bracket to find the result is null.
  ASSERT_TRUE(copyJson(broken, "{\"a\":"));
  EXPECT_EQ(growForWriter(broken.json + 5, &broken), nullptr);

  // A callback that claims success without growing would loop the writer for ever.
  struct Liar {
    // Reports success for any request except 0 and leaves the status as it was.
    static bool reallocate(Status&, uint32_t capacity) { return capacity != 0; }
  };
  char liarBuffer[16];
  ASSERT_TRUE(jsonSetText(liarBuffer, sizeof liarBuffer, "{}"));
  Status liar;
  liar.reallocate = Liar::reallocate;
  liar.json = liarBuffer;
  liar.capacity = sizeof liarBuffer;
  const JsonGrower grower{growForWriter, &liar};
  // The member needs 39 bytes and 12 are free. growForWriter has to notice that the capacity did
  // not rise and return null, which ends the writer's loop with the text unchanged.
  EXPECT_EQ(jsonAppendString(liarBuffer + 1, "k", "a value longer than sixteen bytes", &grower), nullptr);
  EXPECT_EQ(std::string(liarBuffer), "{}");
}

}  // namespace
