// The wchar_t forms agree with the char16_t forms, for clean and broken text.

#include <string>

#include "gtest/gtest.h"
#include "lumo/base/utf_string_conversions.h"

namespace lumo {
namespace {

TEST(UTFConversionWinTest, WideStringFormsMatchTheUTF16Forms) {
  struct Case {
    std::wstring wide;
    std::string utf8;
    bool well_formed;
  } cases[] = {
      {L"", "", true},
      {L"h\u00e9llo \u65e5\u672c", "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac",
       true},
      {std::wstring{L'a', wchar_t{0xD83D}, wchar_t{0xDE00}},
       "a\xf0\x9f\x98\x80", true},
      // A lone surrogate becomes U+FFFD; a NUL is an ordinary character.
      {std::wstring{L'x', wchar_t{0xD800}, L'\0', L'y'},
       std::string("x\xef\xbf\xbd\0y", 6), false},
  };
  for (const Case& c : cases) {
    std::string utf8 = "old";
    EXPECT_EQ(WideToUTF8(c.wide, &utf8), c.well_formed);
    EXPECT_EQ(utf8, c.utf8);
    EXPECT_EQ(WideToUTF8(c.wide), c.utf8);
    utf8 = "old";
    EXPECT_EQ(
        WideToUTF8(c.wide.data(), static_cast<unsigned>(c.wide.size()), &utf8),
        c.well_formed);
    EXPECT_EQ(utf8, c.utf8);
    if (!c.well_formed) continue;
    std::wstring back = L"old";
    EXPECT_TRUE(UTF8ToWide(c.utf8, &back));
    EXPECT_TRUE(back == c.wide);
    back = L"old";
    EXPECT_TRUE(
        UTF8ToWide(c.utf8.data(), static_cast<unsigned>(c.utf8.size()), &back));
    EXPECT_TRUE(back == c.wide);
  }
  // Broken UTF-8 gives the same units as the char16_t form.
  const std::string broken = "a\xc3(\xf0\x9f\x98";
  std::wstring wide;
  std::u16string units;
  EXPECT_FALSE(UTF8ToWide(broken, &wide));
  EXPECT_FALSE(UTF8ToWide(broken, &units));
  EXPECT_EQ(std::u16string(wide.begin(), wide.end()), units);
}

}  // namespace
}  // namespace lumo
