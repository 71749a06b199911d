// Feeds arbitrary bytes to Base64Decode and checks it against a slow
// character-by-character reading of the same rules; also round-trips the
// bytes through Base64Encode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lumo/crypto/base64.h"

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs six bits per character into an accumulator and emits a byte as soon as eight are held. For
// "TWE=" the values 19, 22 and 4 give 1238 >> 4 = 77 ('M'), then 388 >> 2 = 97 ('a'). Bits left
// over at the end are dropped unchecked, so "TWF=" reads as "Ma" too.
std::optional<std::string> SlowDecode(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.back() == '=') text.remove_suffix(1);
  // At most two '=' come off; a third, or one further inside, fails the alphabet lookup below.
  // Three characters or more remain here, so back() is valid.
  if (text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>(bits >> nbits));
      bits &= (1u << nbits) - 1;
    }
  }
  return out;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A marker that shows whether a rejected text left the output untouched.
  std::string out = "sentinel";
  const bool ok = lumo::Base64Decode(data, size, &out);
  const std::optional<std::string> want = SlowDecode(text);
  Check(ok == want.has_value());
  if (ok) {
    Check(out == *want);
    // Every accepted text has the length of the canonical encoding.
    const std::string again = lumo::Base64Encode(
        reinterpret_cast<const uint8_t*>(out.data()), out.size());
    // Only the length is compared, because unused trailing bits may differ from the canonical
    // text.
    Check(again.size() == size);
    std::string twice;
    Check(lumo::Base64Decode(reinterpret_cast<const uint8_t*>(again.data()),
                             again.size(), &twice));
    Check(twice == out);
  } else {
    Check(out == "sentinel");
  }

  const std::string encoded = lumo::Base64Encode(data, size);
  // Each started group of three bytes costs four characters: 4 bytes give 6 / 3 * 4 = 8, and 0
  // bytes give 0.
  Check(encoded.size() == (size + 2) / 3 * 4);
  std::string decoded;
  Check(lumo::Base64Decode(reinterpret_cast<const uint8_t*>(encoded.data()),
                           encoded.size(), &decoded));
  Check(decoded == text);
  return 0;
}
