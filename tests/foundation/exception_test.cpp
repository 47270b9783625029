/*
 * Raises errors and reads their code and JSON details back through the exception that was thrown.
 * Some tests go through throwError and its catch clauses; others fill an exception's status
 * directly with writeRaiseDetails, so that its callback or an earlier warning can be set first.
 * Complete details hold error_constant, file, line and component in that order. Copying an
 * exception takes the details buffer away from the source, so the order of copies and checks
 * matters in these tests.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tests/foundation/test_reallocate.h"
#include "zyerr/Exception.h"
#include "zyerr/json.h"

namespace {

using namespace zyerr;

const char kWindowsPath[] = "source\\user\\cSessionManager.cpp";
// Backslashes are escaped once for JSON and once more for C++, so each single backslash of
// kWindowsPath appears as two in this text and as four in the literal.
const char kDetails[] =
    "{\"error_constant\":\"(-388830-9)\",\"file\":\"source\\\\user\\\\cSessionManager.cpp\","
    "\"line\":418,\"component\":\"kestrel\"}";

TEST(ThrowError, DetailsNameTheRaisingSite) {
  try {
    throwError(-388839, "(-388830-9)", kWindowsPath, 418);
    FAIL() << "throwError returned";
  } catch (const Exception& e) {
    EXPECT_EQ(e.status().code, -388839);
    EXPECT_STREQ(e.what(), kDetails);
    EXPECT_EQ(e.status().capacity, 512u);
  }
}

TEST(ThrowError, CaughtAsEachBase) {
  try {
    throwError(-388830, "(-388830-0)", "f.cpp", 1);
  } catch (const ExceptionBase& e) {
    EXPECT_EQ(e.status().code, -388830);
    EXPECT_STREQ(e.what(), "{\"error_constant\":\"(-388830-0)\",\"file\":\"f.cpp\",\"line\":1,\"component\":\"kestrel\"}");
  }
  try {
    throwError(-388831, "(-388830-1)", "f.cpp", -3);
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "{\"error_constant\":\"(-388830-1)\",\"file\":\"f.cpp\",\"line\":-3,\"component\":\"kestrel\"}");
    // The pointer cast gives null on a mismatch and stops the test here, before the reference cast
    // below could throw std::bad_cast.
    ASSERT_NE(dynamic_cast<const Exception*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const Exception&>(e).status().code, -388831);
  }
}

TEST(ThrowError, RecordsTheRelativeSourcePath) {
  try {
    throwError(-388839, "(-388830-9)", __FILE__, __LINE__);
  } catch (const Exception& e) {
    // __FILE__ is the path as the compiler was given it, so this holds only when the build passes
    // the source, or maps it, relative to the root.
    EXPECT_NE(std::strstr(e.what(), "\"file\":\"tests/foundation/exception_test.cpp\""), nullptr) << e.what();
  }
}

TEST(ThrowError, LongPathGrowsTheBuffer) {
  // 700 characters cannot fit the usual 512 bytes, while path and member texts together stay below
  // 1024, so one doubling is enough.
  const std::string path(700, 'p');
  try {
    throwError(-388840, "(-388830-10)", path.c_str(), 7);
  } catch (const Exception& e) {
    EXPECT_EQ(e.status().capacity, 1024u);
    EXPECT_EQ(std::string(e.what()), "{\"error_constant\":\"(-388830-10)\",\"file\":\"" + path +
                                         "\",\"line\":7,\"component\":\"kestrel\"}");
  }
}

TEST(Exception, CopyHandsTheBufferOver) {
  static_assert(std::is_base_of<ExceptionBase, Exception>::value, "");
  static_assert(std::is_base_of<std::exception, Exception>::value, "");
  Exception source;
  writeRaiseDetails(source.status(), -388839, "(-388830-9)", kWindowsPath, 418);
  // Noted before the copy, because the source's own pointer is null afterwards.
  const char* buffer = source.status().json;

  Exception copy(source);
  EXPECT_EQ(copy.status().code, -388839);
  EXPECT_EQ(copy.status().json, buffer);
  EXPECT_STREQ(copy.what(), kDetails);
  EXPECT_EQ(source.status().code, -388839);
  // The buffer is gone by now, so what() has to turn a null json into an empty string.
  EXPECT_STREQ(source.what(), "");
  EXPECT_EQ(source.status().json, nullptr);

  ExceptionBase& base = copy;
  // The hand-over also works through the base type: baseCopy takes the buffer and leaves copy
  // without text.
  ExceptionBase baseCopy(base);
  EXPECT_STREQ(baseCopy.what(), kDetails);
  EXPECT_STREQ(copy.what(), "");
}

TEST(Exception, CopyOfCodeZeroCopiesNothing) {
  Exception source;
  // The details are stored while the code stays 0. A code of 0 is not taken over by a copy, so the
  // text stays with the source.
  ASSERT_TRUE(copyJson(source.status(), "{\"a\":1}"));
  Exception copy(source);
  EXPECT_EQ(copy.status().code, 0);
  EXPECT_EQ(copy.status().json, nullptr);
  EXPECT_STREQ(copy.what(), "");
  EXPECT_STREQ(source.what(), "{\"a\":1}");
}

TEST(Exception, AllocationFailureKeepsTheCode) {
  Exception e;
  // Must be set before the details are written, so that the very first allocation is the one that
  // fails.
  e.status().reallocate = testing_support::failingReallocate;
  writeRaiseDetails(e.status(), -388841, "(-388830-11)", kWindowsPath, 9);
  EXPECT_EQ(e.status().code, -388841);
  EXPECT_EQ(e.status().json, nullptr);
  EXPECT_STREQ(e.what(), "");
  EXPECT_STREQ(static_cast<const std::exception&>(e).what(), "");

  // The thrown copy carries the code all the same.
  try {
    throw e;
  } catch (const Exception& caught) {
    EXPECT_EQ(caught.status().code, -388841);
  }
}

TEST(Exception, FailedGrowthKeepsTheMembersThatFitted) {
  Exception e;
  e.status().reallocate = testing_support::reallocateUpTo512;
  // error_constant fits into 512 bytes, the 600-character path does not. After that failure line
  // is left out too, although it is short, and the text remains complete JSON.
  const std::string path(600, 'p');
  writeRaiseDetails(e.status(), -388838, "(-388830-8)", path.c_str(), 12);
  EXPECT_EQ(e.status().code, -388838);
  EXPECT_STREQ(e.what(), "{\"error_constant\":\"(-388830-8)\"}");
  EXPECT_NE(jsonFindEnd(e.what()), nullptr);
}

TEST(Exception, RaiseOverAWarningDiscardsItsDetails) {
  Exception e;
  // A positive code is a warning. The negative code raised below replaces it, and the old details
  // must not mix with the new members.
  ASSERT_TRUE(setCode(e.status(), 7));
  ASSERT_TRUE(copyJson(e.status(), "{\"warning\":true}"));
  writeRaiseDetails(e.status(), -388833, "(-388830-3)", "f", 2);
  EXPECT_STREQ(e.what(), "{\"error_constant\":\"(-388830-3)\",\"file\":\"f\",\"line\":2,\"component\":\"kestrel\"}");
}

}  // namespace
