// The wchar_t forms of the conversions. On Windows wchar_t and char16_t are
// both 16-bit UTF-16 units, so input is read in place as char16_t units and
// the char16_t conversions do the work.

#include <string>

#include "lumo/base/utf_string_conversions.h"

namespace lumo {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t),
              "Windows' wchar_t is a UTF-16 unit");

const char16_t* AsUnits(const wchar_t* text) {
  return reinterpret_cast<const char16_t*>(text);
}

void CopyUnits(const std::u16string& units, std::wstring* output) {
  output->assign(units.begin(), units.end());
}

}  // namespace

bool UTF8ToWide(const std::string& text, std::wstring* output) {
  std::u16string units;
  const bool well_formed = UTF8ToWide(text, &units);
  CopyUnits(units, output);
  return well_formed;
}

bool UTF8ToWide(const char* text, unsigned length, std::wstring* output) {
  std::u16string units;
  const bool well_formed = UTF8ToWide(text, length, &units);
  CopyUnits(units, output);
  return well_formed;
}

bool WideToUTF8(const std::wstring& text, std::string* output) {
  return WideToUTF8(AsUnits(text.data()), static_cast<unsigned>(text.size()),
                    output);
}

bool WideToUTF8(const wchar_t* text, unsigned length, std::string* output) {
  return WideToUTF8(AsUnits(text), length, output);
}

std::string WideToUTF8(const std::wstring& text) {
  std::string output;
  WideToUTF8(text, &output);
  return output;
}

}  // namespace lumo
