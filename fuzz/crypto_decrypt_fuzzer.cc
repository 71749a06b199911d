// Feeds arbitrary ciphertexts, keys and output capacities to both decrypt
// functions, and also genuine ciphertexts of the input with one bit flipped
// or bytes cut off (random bytes almost never pass the zero trailer). The
// output buffer is exactly the announced capacity, so any write past it is
// caught by the address sanitizer. Accepted plaintexts and the input itself
// must survive an encrypt/decrypt round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lumo/crypto/symmetric_cipher.h"

namespace {

using Encrypt = void (*)(const uint8_t*, unsigned int, const uint8_t*,
                         unsigned int, uint8_t*, unsigned int*);
using Decrypt = bool (*)(const uint8_t*, unsigned int, const uint8_t*,
                         unsigned int, uint8_t*, unsigned int*);

void Check(bool condition) {
  if (!condition) std::abort();
}

void RoundTrip(Encrypt encrypt, Decrypt decrypt, const uint8_t* message,
               size_t length, const uint8_t* key) {
  std::vector<uint8_t> cipher(lumo::VuSymmetricEncrypt2Length(length));
  unsigned int cipher_len = 0;
  encrypt(message, length, key, 16, cipher.data(), &cipher_len);
  Check(cipher_len == cipher.size());
  std::vector<uint8_t> plain(length);
  unsigned int plain_len = plain.size();
  Check(decrypt(cipher.data(), cipher_len, key, 16, plain.data(), &plain_len));
  Check(plain_len == length);
  Check(std::vector<uint8_t>(message, message + length) == plain);
}

void Exercise(Encrypt encrypt, Decrypt decrypt, const uint8_t* cipher,
              size_t cipher_len, const uint8_t* key, unsigned int key_len,
              size_t capacity) {
  // Exactly `capacity` bytes on the heap; a null pointer when it is zero.
  std::vector<uint8_t> out(capacity);
  unsigned int out_len = capacity;
  const bool ok =
      decrypt(cipher, cipher_len, key, key_len, out.data(), &out_len);
  if (!ok) return;
  Check(key_len >= 16);
  Check(cipher_len % 8 == 0 && cipher_len >= 16);
  Check(out_len <= capacity);
  Check(out_len + 10 <= cipher_len && cipher_len - out_len - 10 <= 7);
  RoundTrip(encrypt, decrypt, out.data(), out_len, key);
}

// Encrypts `message`, then damages the ciphertext: flips bit `flip` (when it
// is inside) and cuts `cut` bytes off the end, and decrypts what is left.
void Damage(Encrypt encrypt, Decrypt decrypt, const uint8_t* message,
            size_t length, const uint8_t* key, size_t flip, size_t cut,
            size_t capacity) {
  std::vector<uint8_t> cipher(lumo::VuSymmetricEncrypt2Length(length));
  unsigned int cipher_len = 0;
  encrypt(message, length, key, 16, cipher.data(), &cipher_len);
  if (flip < 8 * cipher.size()) cipher[flip / 8] ^= 1 << (flip % 8);
  cipher.resize(cut < cipher.size() ? cipher.size() - cut : 0);
  Exercise(encrypt, decrypt, cipher.data(), cipher.size(), key, 16,
           capacity < cipher.size() ? capacity : cipher.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Layout: a parameter byte, two bytes of bit position, a 16-byte key, then
  // the payload (taken as a ciphertext and as a message).
  if (size < 19) return 0;
  const uint8_t params = data[0];
  const size_t flip = (size_t{data[1]} << 8) | data[2];
  const uint8_t* key = data + 3;
  const uint8_t* payload = data + 19;
  const size_t payload_len = size - 19;
  // Capacities around the message length, including too small ones.
  const size_t shortfall = params & 31;
  const size_t capacity = payload_len > shortfall ? payload_len - shortfall : 0;
  // Now and then a key that is too short.
  const unsigned int key_len = (params & 0xC0) == 0xC0 ? params % 16 : 16;
  const size_t cut = (params >> 5) & 7;

  Exercise(lumo::VuSymmetricEncrypt2, lumo::VuSymmetricDecrypt2, payload,
           payload_len, key, key_len, capacity);
  Exercise(lumo::VuSymmetryEncrypt, lumo::VuSymmetryDecrypt, payload,
           payload_len, key, key_len, capacity);

  RoundTrip(lumo::VuSymmetricEncrypt2, lumo::VuSymmetricDecrypt2, payload,
            payload_len, key);
  RoundTrip(lumo::VuSymmetryEncrypt, lumo::VuSymmetryDecrypt, payload,
            payload_len, key);

  Damage(lumo::VuSymmetricEncrypt2, lumo::VuSymmetricDecrypt2, payload,
         payload_len, key, flip, cut, payload_len + (params & 15));
  Damage(lumo::VuSymmetryEncrypt, lumo::VuSymmetryDecrypt, payload, payload_len,
         key, flip, cut, payload_len + (params & 15));
  return 0;
}
