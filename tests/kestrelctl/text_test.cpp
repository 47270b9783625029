/*
 * Checks the text helpers against literal bytes: escapeText must make control characters and
 * malformed UTF-8 visible while leaving valid text as it is, and displayWidth, fitWidth and
 * padRight must count characters rather than bytes.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace kestrelctl {
namespace {

TEST(Text, ControlCharactersAndBrokenUtf8AreEscapedTheRestKept) {
  // A backslash in the input comes out doubled, so an escape in the output cannot be confused with
  // input that already held those characters.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"bench-a", "bench-a"},
      {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
      {"a\nb\tc\r", "a\\x0ab\\x09c\\x0d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b" "31m", "\\u009b31m"},  // C1 CSI, as UTF-8
      {"\x9b" "31m", "\\x9b31m"},        // C1 CSI as a bare byte: not UTF-8
      {"back\\slash", "back\\\\slash"},
      {"42 \xc2\xb0" "C \xe2\x86\x92 \xf0\x9f\x94\xa5", "42 \xc2\xb0" "C \xe2\x86\x92 \xf0\x9f\x94\xa5"},
      {"\xc0\xaf", "\\xc0\\xaf"},        // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xe2\x86", "\\xe2\\x86"},        // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(escapeText(c.in), c.out) << c.in;
}

TEST(Text, WidthsCountCharactersAndCutsKeepThemWhole) {
  EXPECT_EQ(displayWidth("Kestrel"), 7u);
  EXPECT_EQ(displayWidth("42 \xc2\xb0" "C"), 5u);
  EXPECT_EQ(fitWidth("Kestrel X16 Cable Host Adapter", 10), "Kestrel X\xe2\x80\xa6");
  EXPECT_EQ(displayWidth(fitWidth("Kestrel X16 Cable Host Adapter", 10)), 10u);
  // Three degree signs are six bytes but three columns. At width 2 one is kept whole and the
  // ellipsis takes the second column.
  EXPECT_EQ(fitWidth("\xc2\xb0\xc2\xb0\xc2\xb0", 2), "\xc2\xb0\xe2\x80\xa6");
  EXPECT_EQ(fitWidth("short", 10), "short");
  EXPECT_EQ(padRight("\xc2\xb0" "C", 4), "\xc2\xb0" "C  ");
}

}  // namespace
}  // namespace kestrelctl
