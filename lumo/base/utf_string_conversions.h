#ifndef LUMO_BASE_UTF_STRING_CONVERSIONS_H_
#define LUMO_BASE_UTF_STRING_CONVERSIONS_H_

#include <string>

#include "lumo/base/export.h"

// Conversions between UTF-8 (std::string, the library's text form) and UTF-16
// ("wide" text). Wide text is std::u16string here: one UTF-16 code unit per
// element, the form the Windows interfaces take.
//
// A conversion never refuses its input: every ill-formed piece becomes
// U+FFFD (one replacement per maximal subpart of a broken UTF-8 sequence, one
// per lone surrogate), and the boolean forms return false when that
// happened. NULs are ordinary characters. The output's previous contents are
// always replaced. Pure functions: any thread may call them.
namespace lumo {

// Returns true when `text` was well-formed UTF-8.
LUMO_EXPORT bool UTF8ToWide(const std::string& text, std::u16string* output);
// The same for exactly `length` bytes at `text`.
LUMO_EXPORT bool UTF8ToWide(const char* text, unsigned length,
                            std::u16string* output);
// The converted text; whether it was well-formed is dropped.
LUMO_EXPORT std::u16string UTF8ToWide(const std::string& text);

// Returns true when `text` was well-formed UTF-16.
LUMO_EXPORT bool WideToUTF8(const std::u16string& text, std::string* output);
// The same for exactly `length` units at `text`.
LUMO_EXPORT bool WideToUTF8(const char16_t* text, unsigned length,
                            std::string* output);
// The converted text; whether it was well-formed is dropped.
LUMO_EXPORT std::string WideToUTF8(const std::u16string& text);

#if defined(_WIN32)
// Windows' own wide text: wchar_t is a 16-bit UTF-16 unit there, so
// std::wstring and the strings of the W system calls convert directly, with
// the same results as the std::u16string forms.
LUMO_EXPORT bool UTF8ToWide(const std::string& text, std::wstring* output);
LUMO_EXPORT bool UTF8ToWide(const char* text, unsigned length,
                            std::wstring* output);
LUMO_EXPORT bool WideToUTF8(const std::wstring& text, std::string* output);
LUMO_EXPORT bool WideToUTF8(const wchar_t* text, unsigned length,
                            std::string* output);
LUMO_EXPORT std::string WideToUTF8(const std::wstring& text);
#endif

}  // namespace lumo

#endif  // LUMO_BASE_UTF_STRING_CONVERSIONS_H_
