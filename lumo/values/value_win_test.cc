// Value's wchar_t forms hold the UTF-8 form of the wide text.

#include <string>

#include "gtest/gtest.h"
#include "lumo/values/value.h"

namespace lumo {
namespace {

TEST(ValueWinTest, WideTextBecomesUTF8Strings) {
  // U+00E9 takes two bytes in UTF-8, C3 A9, so four wide characters become five bytes.
  const std::string utf8 = "caf\xc3\xa9";
  EXPECT_EQ(Value(L"caf\u00e9").GetString(), utf8);
  EXPECT_EQ(Value(std::wstring(L"caf\u00e9")).GetString(), utf8);
  // The cast gives the null a wide pointer type; the result is an empty string.
  EXPECT_EQ(Value(static_cast<const wchar_t*>(nullptr)).GetString(), "");
  // A lone surrogate becomes U+FFFD.
  EXPECT_EQ(Value(std::wstring{wchar_t{0xDC00}}).GetString(), "\xef\xbf\xbd");

  Value dict(Value::Type::DICTIONARY);
  dict.SetStringKey("k", std::wstring(L"caf\u00e9"));
  // No "a" entry exists before this call. U+65E5 takes three UTF-8 bytes, E6 97 A5.
  dict.SetStringPath("a.b", std::wstring(L"\u65e5"));
  EXPECT_EQ(dict.FindKey("k")->GetString(), utf8);
  EXPECT_EQ(dict.FindPath("a.b")->GetString(), "\xe6\x97\xa5");

  Value list(Value::Type::LIST);
  list.Append(L"caf\u00e9");
  list.Append(std::wstring(L"x"));
  // ASSERT ends the test on a wrong size, before the indexing below could run past the end.
  ASSERT_EQ(list.GetList().size(), 2u);
  EXPECT_EQ(list.GetList()[0].GetString(), utf8);
  EXPECT_EQ(list.GetList()[1].GetString(), "x");
}

}  // namespace
}  // namespace lumo
