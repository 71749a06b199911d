// Throughput of the digests, Base64 and the cipher. MD5, SHA-1 and Base64
// run against OpenSSL in the same process; the ratio of the bytes_per_second
// columns is the figure of merit.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lumo/crypto/base64.h"
#include "lumo/crypto/md5.h"
#include "lumo/crypto/sha1.h"
#include "lumo/crypto/sha1_internal.h"
#include "lumo/crypto/symmetric_cipher.h"

namespace {

// 1,048,576 bytes. It is a multiple of 64, so it splits into whole SHA-1 blocks, but not of 3, so
// its Base64 form ends in a partial group.
constexpr int64_t kMiB = 1 << 20;

// The seed is fixed, so a given length yields the same bytes on every call and every run. That is
// why the lumo and OpenSSL variants see identical input without sharing a buffer. Each 32-bit draw
// supplies one byte, its low eight bits.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::mt19937 gen(12345);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// Shared loop for the OpenSSL references; `md` selects the digest. The context is created once,
// outside the timed loop, so its allocation does not count against OpenSSL.
void OpenSslDigest(benchmark::State& state, const EVP_MD* md) {
  const std::vector<uint8_t> data = RandomBytes(state.range(0));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  for (auto _ : state) {
    // A finalised context takes no more data until it is initialised again, so this belongs inside
    // the loop.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data.data(), data.size());
    EVP_DigestFinal_ex(ctx, out, &out_len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Md5_Lumo(benchmark::State& state) {
  const std::vector<uint8_t> data = RandomBytes(state.range(0));
  lumo::MD5Digest digest;
  for (auto _ : state) {
    lumo::MD5Sum(data.data(), data.size(), &digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5_Lumo)->Arg(kMiB);

void BM_Md5_OpenSsl(benchmark::State& state) {
  // EVP_md5() returns a pointer to a static method table, so nothing has to be freed.
  OpenSslDigest(state, EVP_md5());
}
BENCHMARK(BM_Md5_OpenSsl)->Arg(kMiB);

void BM_Sha1_Lumo(benchmark::State& state) {
  const std::vector<uint8_t> data = RandomBytes(state.range(0));
  // A SHA-1 digest is 160 bits, hence 20 bytes.
  uint8_t digest[20];
  for (auto _ : state) {
    lumo::SHA1HashBytes(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha1_Lumo)->Arg(kMiB);

// The plain-code blocks alone, as used on processors without SHA-NI.
void BM_Sha1_LumoPortableBlocks(benchmark::State& state) {
  const std::vector<uint8_t> data = RandomBytes(state.range(0));
  for (auto _ : state) {
    // SHA-1's standard initial state, set up again in each iteration so that every pass starts
    // from the same point.
    uint32_t hash[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                        0xC3D2E1F0u};
    // The last argument counts 64-byte blocks: 1 MiB gives 16384. The padding block is left out,
    // so `hash` is not the finished digest of `data`. An Arg that is not a multiple of 64 would
    // leave a tail unhashed that SetBytesProcessed still counts.
    lumo::internal::Sha1BlocksPortable(hash, data.data(), data.size() / 64);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha1_LumoPortableBlocks)->Arg(kMiB);

void BM_Sha1_OpenSsl(benchmark::State& state) {
  OpenSslDigest(state, EVP_sha1());
}
BENCHMARK(BM_Sha1_OpenSsl)->Arg(kMiB);

void BM_Base64Encode_Lumo(benchmark::State& state) {
  const std::vector<uint8_t> data = RandomBytes(state.range(0));
  // Declared outside the loop so that the string's storage can be reused between iterations.
  std::string text;
  for (auto _ : state) {
    lumo::Base64Encode(data.data(), data.size(), &text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode_Lumo)->Arg(64)->Arg(kMiB);

// The form that returns a new string each time (an allocation per call).
void BM_Base64EncodeToNewString_Lumo(benchmark::State& state) {
  const std::vector<uint8_t> data = RandomBytes(state.range(0));
  for (auto _ : state) {
    std::string text = lumo::Base64Encode(data.data(), data.size());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64EncodeToNewString_Lumo)->Arg(64)->Arg(kMiB);

void BM_Base64Encode_OpenSsl(benchmark::State& state) {
  const std::vector<uint8_t> data = RandomBytes(state.range(0));
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends.
  // For 64 bytes: 4 * 22 + 1 = 89.
  std::vector<unsigned char> text(4 * ((data.size() + 2) / 3) + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EVP_EncodeBlock(text.data(), data.data(), data.size()));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode_OpenSsl)->Arg(64)->Arg(kMiB);

// Decode throughput is counted in bytes of Base64 text.
std::string EncodedText(size_t data_length) {
  const std::vector<uint8_t> data = RandomBytes(data_length);
  return lumo::Base64Encode(data.data(), data.size());
}

void BM_Base64Decode_Lumo(benchmark::State& state) {
  // The Arg is the length of the data before encoding, so the text itself is about a third longer.
  const std::string text = EncodedText(state.range(0));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumo::Base64Decode(bytes, text.size(), &out));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Base64Decode_Lumo)->Arg(64)->Arg(kMiB);

void BM_Base64Decode_OpenSsl(benchmark::State& state) {
  const std::string text = EncodedText(state.range(0));
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // EVP_DecodeBlock writes three bytes for every four characters, padding included, so the buffer
  // must hold more than the original data. With 88 characters, the padded form of 64 bytes, it
  // writes 66 and the buffer has 69.
  std::vector<unsigned char> out(3 * (text.size() / 4) + 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        EVP_DecodeBlock(out.data(), bytes, static_cast<int>(text.size())));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_Base64Decode_OpenSsl)->Arg(64)->Arg(kMiB);

// The cipher has no reference implementation to compare with; its MB/s are
// reported on their own. Small messages show the cost of the random draw.
using EncryptFunction = void (*)(const uint8_t*, unsigned int, const uint8_t*,
                                 unsigned int, uint8_t*, unsigned int*);
using DecryptFunction = bool (*)(const uint8_t*, unsigned int, const uint8_t*,
                                 unsigned int, uint8_t*, unsigned int*);

// Times either encryption function. The output buffer is sized by VuSymmetricEncrypt2Length in
// both cases, so a function passed here must not write more than that for the same input length.
void CipherEncrypt(benchmark::State& state, EncryptFunction encrypt) {
  const std::vector<uint8_t> data = RandomBytes(state.range(0));
  const std::vector<uint8_t> key = RandomBytes(16);
  std::vector<uint8_t> out(lumo::VuSymmetricEncrypt2Length(data.size()));
  for (auto _ : state) {
    // Goes in as 0, so it tells `encrypt` nothing about the buffer's capacity; the sizing above
    // has to be right.
    unsigned int out_len = 0;
    encrypt(data.data(), data.size(), key.data(), key.size(), out.data(),
            &out_len);
    benchmark::DoNotOptimize(out_len);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Encrypts once before timing starts, then decrypts the same ciphertext repeatedly. The two
// functions must be a matching pair, or the first decryption is reported as an error.
void CipherDecrypt(benchmark::State& state, EncryptFunction encrypt,
                   DecryptFunction decrypt) {
  const std::vector<uint8_t> data = RandomBytes(state.range(0));
  const std::vector<uint8_t> key = RandomBytes(16);
  std::vector<uint8_t> cipher(lumo::VuSymmetricEncrypt2Length(data.size()));
  unsigned int cipher_len = 0;
  encrypt(data.data(), data.size(), key.data(), key.size(), cipher.data(),
          &cipher_len);
  std::vector<uint8_t> out(data.size());
  for (auto _ : state) {
    // Reset to the full buffer size each time, since `decrypt` receives a pointer to it and can
    // change it.
    unsigned int out_len = out.size();
    if (!decrypt(cipher.data(), cipher_len, key.data(), key.size(), out.data(),
                 &out_len)) {
      // SkipWithError does not leave the loop by itself, so the break is needed. Without the
      // check, a quick failure would show up as high throughput.
      state.SkipWithError("decrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts plaintext bytes, as CipherEncrypt does, so the two directions can be compared directly.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encrypt_Symmetric2(benchmark::State& state) {
  CipherEncrypt(state, lumo::VuSymmetricEncrypt2);
}
BENCHMARK(BM_Encrypt_Symmetric2)->Arg(64)->Arg(kMiB);

void BM_Decrypt_Symmetric2(benchmark::State& state) {
  CipherDecrypt(state, lumo::VuSymmetricEncrypt2, lumo::VuSymmetricDecrypt2);
}
BENCHMARK(BM_Decrypt_Symmetric2)->Arg(64)->Arg(kMiB);

void BM_Encrypt_Symmetry(benchmark::State& state) {
  CipherEncrypt(state, lumo::VuSymmetryEncrypt);
}
BENCHMARK(BM_Encrypt_Symmetry)->Arg(64)->Arg(kMiB);

void BM_Decrypt_Symmetry(benchmark::State& state) {
  CipherDecrypt(state, lumo::VuSymmetryEncrypt, lumo::VuSymmetryDecrypt);
}
BENCHMARK(BM_Decrypt_Symmetry)->Arg(64)->Arg(kMiB);

}  // namespace

BENCHMARK_MAIN();
