/*
 * Follows an error from a fixed-size tStatus record to a thrown exception. setStatus and
 * setStatusFromWin32Error fill a record, mergeStatusRecord passes it on, addRecordDetails turns it
 * into JSON in a zyerr::Status, and throwIfFailed or the end of a tStatusScope throws it. The
 * first error wins throughout: a negative code is kept, while a positive warning gives way to a
 * later error. Records with a smaller size value carry just their code, and several tests fill
 * fields with a pattern beforehand to show which bytes a call writes.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "tests/foundation/test_reallocate.h"
#include "zyerr/Exception.h"
#include "zyvela/status/tStatus.h"
#include "zyvela/status/win32ErrorTable.h"

namespace {

using namespace nKestrel_19_5::nZYVELA000;
using testing_support::StatusGuard;

// Bounded by the field size, so a field without a terminator is not read past its end.
std::string field(const char* bytes, size_t size) { return std::string(bytes, strnlen(bytes, size)); }
std::string component(const tStatus& r) { return field(r.component, sizeof r.component); }
std::string file(const tStatus& r) { return field(r.file, sizeof r.file); }

TEST(StatusRecord, LayoutAndNewRecord) {
  // The numbers fit together: component takes bytes 8 to 17, file takes 18 to 118, line is aligned
  // to 120, and ten 8-byte context words from 128 end at 208.
  EXPECT_EQ(sizeof(tStatus), 208u);
  EXPECT_EQ(offsetof(tStatus, size), 0u);
  EXPECT_EQ(offsetof(tStatus, code), 4u);
  EXPECT_EQ(offsetof(tStatus, component), 8u);
  EXPECT_EQ(offsetof(tStatus, file), 18u);
  EXPECT_EQ(offsetof(tStatus, line), 120u);
  EXPECT_EQ(offsetof(tStatus, context), 128u);

  const tStatus record;
  EXPECT_EQ(record.size, 208u);
  EXPECT_EQ(record.getCode(), 0);
  EXPECT_EQ(component(record), "");
  EXPECT_EQ(file(record), "");
  EXPECT_EQ(record.line, 0u);
  EXPECT_EQ(record.context[0], 0u);

  // A scope can throw when it ends. This one holds code 0 and ends silently.
  const tStatusScope scope;
  EXPECT_EQ(scope.size, 208u);
  EXPECT_EQ(scope.getCode(), 0);
}

// A new record sets only its terminators; whatever lay behind them must never come out.
TEST(StatusRecord, BytesBehindTheTerminatorsNeverShow) {
  alignas(tStatus) unsigned char memory[3][sizeof(tStatus)];
  // The pattern makes every byte that the constructor leaves alone recognisable.
  std::memset(memory, 0xAA, sizeof memory);
  // Written without parentheses, because value-initialisation could zero the memory before the
  // constructor runs and hide the pattern.
  tStatus& fresh = *new (memory[0]) tStatus;
  tStatus& source = *new (memory[1]) tStatus;
  tStatus& destination = *new (memory[2]) tStatus;
  EXPECT_EQ(component(fresh), "");
  EXPECT_EQ(file(fresh), "");
  EXPECT_EQ(fresh.context[0], 0u);

  ASSERT_TRUE(setStatus(source, -52003, "kestrel", "s.cpp", 7));
  // The whole field is compared: setStatus has to zero the bytes after the text as well, here
  // three of ten.
  EXPECT_EQ(std::string(source.component, 10), std::string("kestrel", 7) + std::string(3, '\0'));
  EXPECT_EQ(std::string(source.file, 101), "s.cpp" + std::string(96, '\0'));
  EXPECT_EQ(source.context[0], 0u);

  EXPECT_FALSE(mergeStatusRecord(destination, fresh));  // code 0: refused, nothing written
  ASSERT_TRUE(mergeStatusRecord(destination, source));
  EXPECT_EQ(std::string(destination.component, 10), std::string(source.component, 10));
  EXPECT_EQ(std::string(destination.file, 101), std::string(source.file, 101));
  EXPECT_EQ(destination.context[0], 0u);
  EXPECT_EQ(destination.context[1], 0xAAAAAAAAAAAAAAAAu);  // the list ended at word 0

  zyerr::Status status;
  StatusGuard guard{status};
  EXPECT_TRUE(addRecordDetails(status, destination));
  EXPECT_STREQ(status.json, "{\"file\":\"s.cpp\",\"line\":7,\"component\":\"kestrel\"}");
  zyerr::Status fromFresh;
  StatusGuard guardFresh{fromFresh};
  // Set by hand, so the record has an error but neither file nor component.
  fresh.code = -52003;  // an error without an origin
  EXPECT_TRUE(addRecordDetails(fromFresh, fresh));
  EXPECT_EQ(fromFresh.code, -52003);
  // Either no buffer or an empty object is accepted; what matters is that no pattern bytes get
  // into the text.
  EXPECT_TRUE(fromFresh.json == nullptr || std::string(fromFresh.json) == "{}");
}

TEST(StatusRecord, PrecedenceRule) {
  struct Case {
    int32_t held, offered;
    bool taken;
  };
  // An offer is taken if nothing is held and the offer is not 0, or if a warning is held and the
  // offer is an error. So 3 gives way to -5 but not to 4, and -5 gives way to nothing here.
  const Case cases[] = {{0, 0, false},  {0, -5, true},   {0, 3, true},   {3, -5, true}, {3, 4, false},
                        {3, 0, false},  {-5, -7, false}, {-5, 4, false}, {-5, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " offered " + std::to_string(c.offered));
    tStatus record;
    record.code = c.held;
    EXPECT_EQ(setStatus(record, c.offered, "kestrel", "a.cpp", 3), c.taken);
    EXPECT_EQ(record.getCode(), c.taken ? c.offered : c.held);
    // A refused call must leave the origin alone along with the code.
    EXPECT_EQ(file(record), c.taken ? "a.cpp" : "");
  }
}

TEST(StatusRecord, AnErrorKeepsItsOrigin) {
  tStatus record;
  ASSERT_TRUE(setStatus(record, -52000, "kestrel", "first.cpp", 10));
  // Set after the first call, to show that a refused setStatus does not reset the context list
  // either.
  record.context[0] = 77;
  EXPECT_FALSE(setStatus(record, -52006, "other", "second.cpp", 20));
  EXPECT_EQ(record.getCode(), -52000);
  EXPECT_EQ(component(record), "kestrel");
  EXPECT_EQ(file(record), "first.cpp");
  EXPECT_EQ(record.line, 10u);
  EXPECT_EQ(record.context[0], 77u);
}

TEST(StatusRecord, ComponentKeepsNineCharacters) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // The tenth byte is kept for the terminator, so ten characters lose their last one. A null
  // component is stored like an empty one.
  const Case cases[] = {{"kestrel", "kestrel"}, {"abcdefghi", "abcdefghi"}, {"abcdefghij", "abcdefghi"},
                        {"abcdefghijkl", "abcdefghi"}, {"", ""}, {nullptr, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    tStatus record;
    // Old characters behind a short name must be cleared; expected is padded with zeros to all ten
    // bytes for that reason.
    std::memset(record.component, 'z', sizeof record.component);
    ASSERT_TRUE(setStatus(record, -1, c.given, "f", 1));
    std::string expected(c.stored);
    expected.resize(10, '\0');
    EXPECT_EQ(std::string(record.component, 10), expected);
  }
}

TEST(StatusRecord, LongPathsAreShortenedInTheMiddle) {
  auto path = [](size_t length) {
    std::string p;
    // The running alphabet shows which characters of a long path were kept.
    for (size_t i = 0; i < length; ++i) p += static_cast<char>('a' + i % 26);
    return p;
  };
  // 100 characters are the longest path that fits the 101-byte field whole.
  for (size_t length : {0u, 1u, 99u, 100u}) {
    SCOPED_TRACE(length);
    tStatus record;
    std::memset(record.file, 'z', sizeof record.file);
    ASSERT_TRUE(setStatus(record, -1, "kestrel", path(length).c_str(), 1));
    std::string expected = path(length);
    expected.resize(101, '\0');
    EXPECT_EQ(std::string(record.file, 101), expected);
  }
  for (size_t length : {101u, 102u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string p = path(length);
    tStatus record;
    ASSERT_TRUE(setStatus(record, -1, "kestrel", p.c_str(), 1));
    // 49 + 2 + 49 = 100 characters. At length 101 the path keeps characters 0 to 48 and 52 to 100,
    // so three are replaced by the two dots.
    const std::string expected = p.substr(0, 49) + ".." + p.substr(length - 49);
    EXPECT_EQ(std::string(record.file, 101), expected + '\0');
    EXPECT_EQ(file(record).size(), 100u);
  }
}

TEST(StatusRecord, ShortRecordCarriesOnlyTheCode) {
  tStatus small;
  // Any size below the full 208 would do: the record then counts as short, and setStatus may write
  // nothing but the code. The values set below must all survive.
  small.size = 100;
  std::memset(small.component, 'c', sizeof small.component);
  std::memset(small.file, 'f', sizeof small.file);
  small.line = 5;
  small.context[0] = 9;
  small.context[1] = 9;
  ASSERT_TRUE(setStatus(small, -52019, "kestrel", "x.cpp", 42));
  EXPECT_EQ(small.getCode(), -52019);
  EXPECT_EQ(std::string(small.component, 10), std::string(10, 'c'));
  EXPECT_EQ(std::string(small.file, 101), std::string(101, 'f'));
  EXPECT_EQ(small.line, 5u);
  EXPECT_EQ(small.context[0], 9u);

  tStatus full;
  full.context[1] = 0xAA;
  // A short source has no origin to give, so the destination gets an empty one and a zero in
  // context[0], which ends the list. The words behind it are not touched.
  ASSERT_TRUE(mergeStatusRecord(full, small));
  EXPECT_EQ(full.getCode(), -52019);
  EXPECT_EQ(component(full), "");
  EXPECT_EQ(file(full), "");
  EXPECT_EQ(full.line, 0u);
  EXPECT_EQ(full.context[0], 0u);
  EXPECT_EQ(full.context[1], 0xAAu);

  tStatus intoSmall;
  // Eight bytes cover just size and code, so the merge must not store the source's origin or
  // context here.
  intoSmall.size = 8;
  tStatus source;
  ASSERT_TRUE(setStatus(source, -52003, "kestrel", "s.cpp", 3));
  source.context[0] = 1;
  ASSERT_TRUE(mergeStatusRecord(intoSmall, source));
  EXPECT_EQ(intoSmall.getCode(), -52003);
  EXPECT_EQ(intoSmall.context[0], 0u);
}

TEST(StatusRecord, MergeCopiesOriginAndContextList) {
  struct Case {
    int zeroAt;  // index of the first zero word, or 10 for none
    int copied;
  };
  // The list is copied up to and including its first zero word: a zero at index 2 means three
  // words. An index of 10 is never reached, so the list has no zero and all ten words are copied.
  for (const Case c : {Case{10, 10}, Case{2, 3}, Case{0, 1}, Case{9, 10}}) {
    SCOPED_TRACE(c.zeroAt);
    tStatus source;
    ASSERT_TRUE(setStatus(source, -52007, "kestrel", "worker.cpp", 88));
    for (int i = 0; i < 10; ++i) source.context[i] = i == c.zeroAt ? 0 : 100 + i;
    tStatus destination;
    // Marks the words that the merge leaves alone; they are compared with 0xAA below.
    for (uint64_t& word : destination.context) word = 0xAA;
    ASSERT_TRUE(mergeStatusRecord(destination, source));
    EXPECT_EQ(destination.getCode(), -52007);
    EXPECT_EQ(component(destination), "kestrel");
    EXPECT_EQ(file(destination), "worker.cpp");
    EXPECT_EQ(destination.line, 88u);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(destination.context[i], i < c.copied ? source.context[i] : 0xAAu) << i;
    }
  }

  tStatus holdsError;
  ASSERT_TRUE(setStatus(holdsError, -1, "kestrel", "mine.cpp", 1));
  tStatus other;
  ASSERT_TRUE(setStatus(other, -2, "kestrel", "other.cpp", 2));
  // The merge follows the same precedence as setStatus: an error already held stays, with its own
  // origin.
  EXPECT_FALSE(mergeStatusRecord(holdsError, other));
  EXPECT_EQ(file(holdsError), "mine.cpp");
  EXPECT_FALSE(mergeStatusRecord(holdsError, holdsError));
}

TEST(StatusRecord, MergeReadsAFullFileFieldBounded) {
  tStatus source;
  source.code = -5;
  std::memset(source.component, 'c', sizeof source.component);  // no terminator
  // The full field reads as a path of 101 characters, one more than can be stored, so the merge
  // shortens it in the middle. Reading past the field would give a different tail.
  std::memset(source.file, 'f', sizeof source.file);
  tStatus destination;
  ASSERT_TRUE(mergeStatusRecord(destination, source));
  EXPECT_EQ(component(destination), "ccccccccc");
  EXPECT_EQ(file(destination), std::string(49, 'f') + ".." + std::string(49, 'f'));
}

// Every row of the mapping, written out from the documented numbers.
struct Win32Row {
  uint32_t error;
  int32_t code;
};
// Several errors share one code, such as 8 and 1450. Error 997 is the one row with a positive
// code, and numbers outside the table fall back to -52003, the code that 31 and 1117 also have.
const Win32Row kWin32Rows[] = {
    {997, 52011},         {8, -52000},   {1450, -52000}, {50, -52002},   {1, -52002},    {31, -52003},
    {1117, -52003},       {87, -52005},  {2, -52006},    {121, -52007},  {1359, -52008}, {5, -52009},
    {21, -52010},         {1617, -52020}, {38, -52012},  {122, -52019},  {639, -52021},  {183, -52013},
    {0xE0000204, -52006}, {258, -52007}, {170, -52031},
    // absent from the table
    {6, -52003},          {3, -52003},   {259, -52003},  {995, -52003},  {0xFFFFFFFF, -52003},
    {0xE0000203, -52003},
};

TEST(Win32Errors, EveryRowMapsAndRecordsItsOrigin) {
  for (const Win32Row& row : kWin32Rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(platformCodeForWin32Error(row.error), row.code);
    // A new record for each row, since one that holds an error would refuse the next.
    tStatus record;
    setStatusFromWin32Error(row.error, record, "zyvela/x.cpp", 123);
    EXPECT_EQ(record.getCode(), row.code);
    EXPECT_EQ(component(record), "kestrel");
    EXPECT_EQ(file(record), "zyvela/x.cpp");
    EXPECT_EQ(record.line, 123u);
  }
  // Checked apart from the table, because success writes no origin for the loop to compare.
  EXPECT_EQ(platformCodeForWin32Error(0), 0);
}

TEST(Win32Errors, SuccessChangesNothingAndPendingIsAWarning) {
  tStatus record;
  setStatusFromWin32Error(0, record, "a.cpp", 1);
  EXPECT_EQ(record.getCode(), 0);
  EXPECT_EQ(file(record), "");

  setStatusFromWin32Error(997, record, "a.cpp", 1);
  EXPECT_EQ(record.getCode(), 52011);
  setStatusFromWin32Error(997, record, "b.cpp", 2);  // an earlier warning keeps a new one out
  EXPECT_EQ(file(record), "a.cpp");
  // Maps to a negative code, so it replaces the warning 52011 together with its file and line.
  setStatusFromWin32Error(2, record, "c.cpp", 3);
  EXPECT_EQ(record.getCode(), -52006);
  EXPECT_EQ(file(record), "c.cpp");
  EXPECT_EQ(record.line, 3u);
  // Error 5 would give -52009, but the record already holds an error.
  setStatusFromWin32Error(5, record, "d.cpp", 4);
  EXPECT_EQ(record.getCode(), -52006);
  EXPECT_EQ(file(record), "c.cpp");
}

tStatus failedRecord(const char* path, uint32_t line, const char* componentText) {
  tStatus record;
  // EXPECT is used because the ASSERT macros return without a value, which a function returning a
  // record does not allow.
  EXPECT_TRUE(setStatus(record, -52003, componentText, path, line));
  return record;
}

TEST(AddRecordDetails, TextShape) {
  struct Case {
    const char* file;
    const char* component;
    const char* details;
  };
  const Case cases[] = {
      {"zyvela\\status\\x.cpp", "kestrel",
       "{\"file\":\"zyvela\\\\status\\\\x.cpp\",\"line\":877,\"component\":\"kestrel\"}"},
      {"", "kestrel", "{\"component\":\"kestrel\"}"},
      {"a.cpp", "", "{\"file\":\"a.cpp\",\"line\":877}"},
      {"", "", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    zyerr::Status status;
    StatusGuard guard{status};
    // True also when there is nothing to add; the result reports a failure to store details, not
    // their absence.
    EXPECT_TRUE(addRecordDetails(status, failedRecord(c.file, 877, c.component)));
    EXPECT_EQ(status.code, -52003);
    EXPECT_EQ(std::string(status.json != nullptr ? status.json : "<none>"), c.details);
  }
}

TEST(AddRecordDetails, PrecedenceAndShortRecords) {
  zyerr::Status status;
  StatusGuard guard{status};
  EXPECT_TRUE(addRecordDetails(status, tStatus()));  // code 0: nothing
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.json, nullptr);

  ASSERT_TRUE(zyerr::setCode(status, 4));
  ASSERT_TRUE(zyerr::copyJson(status, "{\"warning\":1}"));
  // The error replaces warning 4, and the warning's text is discarded rather than extended.
  EXPECT_TRUE(addRecordDetails(status, failedRecord("w.cpp", 5, "kestrel")));
  EXPECT_EQ(status.code, -52003);
  EXPECT_STREQ(status.json, "{\"file\":\"w.cpp\",\"line\":5,\"component\":\"kestrel\"}");

  tStatus other;
  ASSERT_TRUE(setStatus(other, -52009, "kestrel", "other.cpp", 6));
  EXPECT_TRUE(addRecordDetails(status, other));  // refused, yet true
  EXPECT_EQ(status.code, -52003);
  EXPECT_STREQ(status.json, "{\"file\":\"w.cpp\",\"line\":5,\"component\":\"kestrel\"}");

  zyerr::Status fromShort;
  StatusGuard guardShort{fromShort};
  tStatus small;
  // Less than a full record, so just the code is taken over and no details buffer is made.
  small.size = 16;
  small.code = -52019;
  EXPECT_TRUE(addRecordDetails(fromShort, small));
  EXPECT_EQ(fromShort.code, -52019);
  EXPECT_EQ(fromShort.json, nullptr);
}

TEST(AddRecordDetails, AllocationFailureKeepsTheCode) {
  zyerr::Status status;
  status.reallocate = testing_support::failingReallocate;
  // False says that the details were lost. The code must arrive all the same, as it decides
  // whether the caller sees an error.
  EXPECT_FALSE(addRecordDetails(status, failedRecord("f.cpp", 1, "kestrel")));
  EXPECT_EQ(status.code, -52003);
  EXPECT_EQ(status.json, nullptr);

  zyerr::Status withoutComponent;
  withoutComponent.reallocate = testing_support::failingReallocate;
  // Without a component the file member is the first to need memory, so the failure must be
  // reported from there as well.
  EXPECT_FALSE(addRecordDetails(withoutComponent, failedRecord("f.cpp", 1, "")));
  EXPECT_EQ(withoutComponent.code, -52003);
}

TEST(ThrowIfFailed, ThrowsOnlyErrors) {
  tStatus warning;
  ASSERT_TRUE(setStatus(warning, 52011, "kestrel", "w.cpp", 1));
  // Warnings are positive and must pass like success; only a negative code is thrown.
  EXPECT_NO_THROW(throwIfFailed(warning));
  EXPECT_NO_THROW(throwIfFailed(tStatus()));
  try {
    throwIfFailed(failedRecord("zyvela\\f.cpp", 110, "kestrel"));
    FAIL() << "no exception";
  } catch (const zyerr::Exception& e) {
    EXPECT_EQ(e.status().code, -52003);
    EXPECT_STREQ(e.what(), "{\"file\":\"zyvela\\\\f.cpp\",\"line\":110,\"component\":\"kestrel\"}");
  }
}

TEST(StatusScope, ThrowsAFailedRecordAtItsEnd) {
  try {
    // The throw comes from the destructor at the end of the try block. Destructors are noexcept by
    // default, so this one has to be declared otherwise or the program would terminate.
    tStatusScope scope;
    ASSERT_TRUE(setStatus(scope, -52003, "kestrel", "zyvela\\f.cpp", 110));
  } catch (const zyerr::Exception& e) {
    EXPECT_EQ(e.status().code, -52003);
    EXPECT_STREQ(e.what(), "{\"file\":\"zyvela\\\\f.cpp\",\"line\":110,\"component\":\"kestrel\"}");
    // Leaves the test from the handler, so the FAIL below is reached only if nothing was thrown.
    return;
  }
  FAIL() << "the scope did not throw";
}

TEST(StatusScope, SuccessAndWarningsPassSilently) {
  // The inner braces end the scope's life within the macro, where a throwing destructor would be
  // noticed.
  EXPECT_NO_THROW({ tStatusScope scope; });
  EXPECT_NO_THROW({
    tStatusScope scope;
    setStatusFromWin32Error(997, scope, "p.cpp", 1);
  });
}

TEST(StatusScope, DropsItsRecordWhileAnotherExceptionPropagates) {
  try {
    // No exception is active when the scope begins, but one is when it ends. Letting a second one
    // leave the destructor during unwinding would call std::terminate, so the record's error is
    // dropped.
    tStatusScope scope;
    setStatusFromWin32Error(5, scope, "p.cpp", 1);
    throw std::runtime_error("first");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first");
  } catch (...) {
    FAIL() << "the scope replaced the exception under way";
  }
}

// A scope that lives entirely inside a destructor run by unwinding still throws its own error.
TEST(StatusScope, InsideADestructorDuringUnwindingStillThrows) {
  // Static because a local class cannot use automatic variables of the enclosing function.
  static int32_t caughtInside;
  // Reset on each run, since a static keeps its value when the test is repeated within one
  // process.
  caughtInside = 0;
  struct Cleanup {
    ~Cleanup() {
      try {
        // One exception is already under way both when this scope begins and when it ends. Asking
        // merely whether any exception is active would drop the error here; what counts is whether
        // one was added during the scope's life.
        tStatusScope scope;
        setStatusFromWin32Error(2, scope, "c.cpp", 1);
      } catch (const zyerr::Exception& e) {
        caughtInside = e.status().code;
      }
    }
  };
  try {
    Cleanup cleanup;
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(caughtInside, -52006);
}

}  // namespace
