// Value's forms for Windows' wide text (wchar_t is a UTF-16 unit there): the
// UTF-8 form made by WideToUTF8, like the char16_t forms.

#include <cwchar>
#include <string>

#include "lumo/base/utf_string_conversions.h"
#include "lumo/values/value.h"

namespace lumo {

namespace {

std::string Utf8FromWide(const wchar_t* text) {
  std::string utf8;
  if (text) {
    WideToUTF8(text, static_cast<unsigned>(std::wcslen(text)), &utf8);
  }
  return utf8;
}

}  // namespace

Value::Value(const wchar_t* value) : Value(Utf8FromWide(value)) {}

Value::Value(const std::wstring& value) : Value(WideToUTF8(value)) {}

Value* Value::SetStringKey(std::string_view key, const std::wstring& value) {
  return SetKey(key, Value(value));
}

Value* Value::SetStringPath(std::string_view path, const std::wstring& value) {
  return SetPath(path, Value(value));
}

void Value::Append(const wchar_t* value) { GetList().emplace_back(value); }

void Value::Append(const std::wstring& value) { GetList().emplace_back(value); }

}  // namespace lumo
