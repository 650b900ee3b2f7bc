// The text helpers give the same answers on every platform (ICU on POSIX, NLS on Windows).

#include "os/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, FullUnicodeCaseMapping) {
  struct Case {
    const char *in, *lower, *upper;
  };
  const Case cases[] = {
      {"HELLO, Sign In", "hello, sign in", "HELLO, SIGN IN"},
      {"Hola, IDENTIFÍCATE", "hola, identifícate", "HOLA, IDENTIFÍCATE"},
      {"ÀÉÎÕÜ", "àéîõü", "ÀÉÎÕÜ"},
      {"İstanbul", "i\u0307stanbul", "İSTANBUL"},  // root locale, not Turkish
      {"ΣΑΣ ΟΔΟΣ", "σας οδος", "ΣΑΣ ΟΔΟΣ"},        // final sigma
      {"Straße", "straße", "STRASSE"},
      {"ﬁx", "ﬁx", "FIX"},
      {"ǅ", "ǆ", "Ǆ"},
      {"ＡＢＣ", "ａｂｃ", "ＡＢＣ"},
      {"ẞ", "ß", "ẞ"},
      {"サインイン 登录", "サインイン 登录", "サインイン 登录"},
      {"\xff\xfe"
       "A",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "a",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os::text::to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(os::text::to_upper(c.in), c.upper) << c.in;
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char *in, *out;
  };
  const Case cases[] = {
      {"  \t a b \n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                              // no-break and ideographic space
      {"\xc2\x85y\xe1\x9a\x80", "y"},                              // next line, ogham space mark
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is none
      {"\x1cx\x1c", "\x1cx\x1c"},
      {" \xff ", "\xef\xbf\xbd"},
      {" \r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(os::text::trim(c.in), c.out) << c.in;
}

}  // namespace
