// UTF-8 <-> UTF-16 conversion, differential against ICU: the input is read
// as UTF-8 and (shifted by the first byte) as UTF-16 units, both directions
// must give exactly what ICU's substituting converters give (one U+FFFD per
// maximal subpart, one per lone surrogate), the well-formed flag must match
// ICU's substitution count, and the decoding step must agree with ICU's own
// utf8_nextCharSafeBody at every strictness.
#include "lumo/base/icu_utf.h"

// ICU's headers rename its functions by macro (utf8_nextCharSafeBody becomes
// utf8_nextCharSafeBody_72), which would also rename lumo's function of that
// name, so lumo's is taken before they are included.
namespace {
constexpr auto* kLumoNextCharSafeBody = &lumo::base_icu::utf8_nextCharSafeBody;
}  // namespace

#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lumo/base/utf_string_conversions.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// ICU's reading of `bytes` as UTF-8; `clean` is whether nothing was replaced.
std::u16string IcuFromUTF8(const std::string& bytes, bool* clean) {
  std::u16string out(bytes.size() + 1, u'\0');
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()),
                       static_cast<int32_t>(out.size()), &length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD,
                       &substitutions, &status);
  Check(U_SUCCESS(status), "ICU converts UTF-8");
  out.resize(length);
  *clean = substitutions == 0;
  return out;
}

std::string IcuToUTF8(const std::u16string& units, bool* clean) {
  std::string out(units.size() * 3 + 1, '\0');
  int32_t length = 0;
  int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                     reinterpret_cast<const UChar*>(units.data()),
                     static_cast<int32_t>(units.size()), 0xFFFD, &substitutions,
                     &status);
  Check(U_SUCCESS(status), "ICU converts UTF-16");
  out.resize(length);
  *clean = substitutions == 0;
  return out;
}

void CheckUTF8(const std::string& bytes) {
  std::u16string wide = u"previous";
  const bool ok = lumo::UTF8ToWide(bytes, &wide);
  bool icu_clean = false;
  const std::u16string want = IcuFromUTF8(bytes, &icu_clean);
  Check(wide == want, "UTF-8 to UTF-16 matches ICU");
  Check(ok == icu_clean, "the UTF-8 flag matches ICU");

  std::u16string counted = u"previous";
  Check(lumo::UTF8ToWide(bytes.data(), static_cast<unsigned>(bytes.size()),
                         &counted) == ok,
        "pointer form flag");
  Check(counted == wide, "pointer form text");
  Check(lumo::UTF8ToWide(bytes) == wide, "value form text");

  // The converted text is well-formed, so it goes back cleanly, and clean
  // input comes back byte for byte.
  std::string back = "previous";
  Check(lumo::WideToUTF8(wide, &back), "converted text is well-formed");
  if (ok) Check(back == bytes, "clean UTF-8 round trips");
}

void CheckUTF16(const std::u16string& units) {
  std::string narrow = "previous";
  const bool ok = lumo::WideToUTF8(units, &narrow);
  bool icu_clean = false;
  const std::string want = IcuToUTF8(units, &icu_clean);
  Check(narrow == want, "UTF-16 to UTF-8 matches ICU");
  Check(ok == icu_clean, "the UTF-16 flag matches ICU");

  std::string counted = "previous";
  Check(lumo::WideToUTF8(units.data(), static_cast<unsigned>(units.size()),
                         &counted) == ok,
        "pointer form flag");
  Check(counted == narrow, "pointer form text");
  Check(lumo::WideToUTF8(units) == narrow, "value form text");

  std::u16string back = u"previous";
  Check(lumo::UTF8ToWide(narrow, &back), "converted text is well-formed");
  if (ok) Check(back == units, "clean UTF-16 round trips");
}

// Decodes `bytes` step by step with both decoders at the given strictness.
void CheckDecodingStep(const uint8_t* bytes, int length, int8_t strict) {
  int index = 0;
  while (index < length) {
    const int lead = bytes[index++];
    if (lead < 0x80) continue;
    int lumo_index = index;
    int icu_index = index;
    const int got =
        kLumoNextCharSafeBody(bytes, &lumo_index, length, lead, strict);
    const int want =
        utf8_nextCharSafeBody(bytes, &icu_index, length, lead, strict);
    Check(got == want, "decoding step value matches ICU");
    Check(lumo_index == icu_index, "decoding step index matches ICU");
    Check(lumo_index > index - 1 && lumo_index <= length,
          "the index moves forward inside the input");
    index = lumo_index;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  CheckUTF8(bytes);

  // The same bytes as little-endian UTF-16 units, starting at an offset the
  // first byte picks so both alignments of a pair are reached.
  const size_t shift = size > 0 ? data[0] & 1 : 0;
  std::u16string units((size - shift) / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(data[shift + 2 * i] |
                                     data[shift + 2 * i + 1] << 8);
  }
  CheckUTF16(units);

  for (int8_t strict :
       {int8_t{-3}, int8_t{-2}, int8_t{-1}, int8_t{0}, int8_t{1}}) {
    CheckDecodingStep(data, static_cast<int>(size), strict);
  }
  return 0;
}
