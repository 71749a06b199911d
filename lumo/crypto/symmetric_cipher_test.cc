/*
 * Exercises both chaining modes through one table of function pointers, so that most properties
 * are checked for each with the same code. Encrypt uses the public functions with real random
 * bytes, while EncryptFixed goes to the internal function with a fixed byte source wherever a test
 * needs the same ciphertext on every run. Decrypt turns a refusal into an empty optional, which
 * keeps it apart from an empty message. Buffers prefilled with 0xEE show whether a refused call
 * wrote anything.
 */
#include "lumo/crypto/symmetric_cipher.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/crypto/os_random_internal.h"
#include "lumo/crypto/symmetric_cipher_internal.h"
#include "lumo/crypto/tea_internal.h"

namespace lumo {
namespace {

using Bytes = std::vector<uint8_t>;
using internal::ChainingMode;

// The chaining value and the two functions of a row must belong to the same mode: EncryptFixed
// goes by the value and Decrypt by the pointer, and tests combine them.
struct Mode {
  const char* name;
  ChainingMode chaining;
  void (*encrypt)(const uint8_t*, unsigned int, const uint8_t*, unsigned int,
                  uint8_t*, unsigned int*);
  bool (*decrypt)(const uint8_t*, unsigned int, const uint8_t*, unsigned int,
                  uint8_t*, unsigned int*);
};

// The order matters, as tests refer to rows by index: 0 is double feedback and 1 is plain
// chaining.
const Mode kModes[] = {
    {"Symmetric2", ChainingMode::kDoubleFeedback, VuSymmetricEncrypt2,
     VuSymmetricDecrypt2},
    {"Symmetry", ChainingMode::kBlockChaining, VuSymmetryEncrypt,
     VuSymmetryDecrypt},
};

Bytes FromHex(std::string_view hex) {
  Bytes out;
  // Comparing i + 1 keeps the bound valid for an empty string, where size() - 1 would wrap. An odd
  // last digit is dropped, and stoi throws on text that is not hexadecimal.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Bytes FromText(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes TestKey() {
  Bytes key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  return key;
}

// The generator is taken by reference so that successive calls give different bytes, while a fixed
// seed keeps the whole sequence repeatable.
Bytes RandomBytes(std::mt19937& gen, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(gen());
  return out;
}

// A fixed stand-in for the random source: C1 C2 C3 ...
bool FixedBytes(uint8_t* out, size_t len) {
  // The first byte becomes the header, whose low three bits the encryption replaces with the pad
  // count. For "abc" the pad is 3, so the head reads C3 C2 C3 C4 C5 C6.
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(0xC1 + i);
  return true;
}

Bytes Encrypt(const Mode& mode, const Bytes& message, const Bytes& key) {
  Bytes out(VuSymmetricEncrypt2Length(message.size()));
  // An arbitrary start value, since encryption must ignore what it finds here.
  unsigned int out_len = 12345;
  mode.encrypt(message.data(), message.size(), key.data(), key.size(),
               out.data(), &out_len);
  // A refused encryption reports 0, so the caller gets an empty vector, which no valid ciphertext
  // can equal.
  out.resize(out_len);
  return out;
}

Bytes EncryptFixed(const Mode& mode, const Bytes& message, const Bytes& key) {
  Bytes out(VuSymmetricEncrypt2Length(message.size()));
  unsigned int out_len = 0;
  internal::SymmetricEncrypt(mode.chaining, message.data(), message.size(),
                             key.data(), key.size(), out.data(), &out_len,
                             FixedBytes);
  out.resize(out_len);
  return out;
}

std::optional<Bytes> Decrypt(const Mode& mode, const Bytes& cipher,
                             const Bytes& key) {
  Bytes out(cipher.size());
  // The ciphertext is at least 10 bytes longer than its message, so a refusal here is never due to
  // capacity.
  unsigned int out_len = out.size();
  if (!mode.decrypt(cipher.data(), cipher.size(), key.data(), key.size(),
                    out.data(), &out_len)) {
    return std::nullopt;
  }
  out.resize(out_len);
  return out;
}

// Deciphers the first block alone, which holds the header byte in both modes.
uint8_t HeaderByte(const Bytes& cipher, const Bytes& key) {
  // Works for both modes because the chain starts from zero blocks, which makes the first
  // ciphertext block the plain encipherment of the first framed block. The ciphertext must hold at
  // least 8 bytes.
  uint8_t block[8];
  internal::TeaDecryptBlock(cipher.data(), key.data(), block);
  return block[0];
}

TEST(SymmetricCipherTest, CiphertextLength) {
  struct Case {
    unsigned int message;
    unsigned int cipher;
  };
  // The cases sit on both sides of each step: 6 + 10 fills 16 exactly, and 7 + 10 = 17 rounds up
  // to 24. 0xFFFFFFEE + 10 is 0xFFFFFFF8, the largest multiple of 8 that fits in 32 bits.
  const Case cases[] = {
      {0, 16},
      {1, 16},
      {6, 16},
      {7, 24},
      {14, 24},
      {15, 32},
      {22, 32},
      {23, 40},
      {100, 112},
      {0xFFFFFFEE, 0xFFFFFFF8},
      // Longer messages have no ciphertext length that fits.
      {0xFFFFFFEF, 0},
      {0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VuSymmetricEncrypt2Length(c.message), c.cipher) << c.message;
  }
}

TEST(SymmetricCipherTest, NoPaddingWhenMessageFillsTheBlocks) {
  // Each length is 6 modulo 8, so adding the 10 fixed bytes already gives whole blocks: 14 + 10 =
  // 24.
  for (unsigned int n : {6u, 14u, 22u, 6u + 8 * 100}) {
    for (const Mode& mode : kModes) {
      const Bytes cipher = Encrypt(mode, Bytes(n, 'x'), TestKey());
      EXPECT_EQ(HeaderByte(cipher, TestKey()) & 7, 0) << n;
      EXPECT_EQ(cipher.size(), n + 10);
    }
  }
}

TEST(SymmetricCipherTest, KnownVectorsWithFixedPadding) {
  struct Case {
    std::string_view message;
    std::string_view symmetric2;
    std::string_view symmetry;
  };
  // The two ciphertexts of a case share their first 16 hex digits, because the modes differ only
  // from the second block on.
  const Case cases[] = {
      {"", "3c64f69981041c32aa3e48f81f40f27f",
       "3c64f69981041c326cfc8b3cda8635b7"},
      {"abc", "b4c521f86274b9cca65ff1483ab61795",
       "b4c521f86274b9cc659d328cff7076f7"},
      {"secret", "6433cd9e6eff15cfb84c6d1eca8766b3",
       "64fe6eea3910922847bd71207160ec8f"},
      {"The quick brown fox jumps over the lazy dog",
       "9a0ac7115977daf52f6f5e07cbfd10796c1d4e688d6fec73aba5482e5637c4ff8c19"
       "caeccb4934abf7aae52d258dd11945409df10fadbaa8",
       "9a0ac7115977daf5ecad9dc30e3b4411aa7b4d4f7c7e397ddd3b33780d41658590c5"
       "9328d12c3334c994518ee25809f9076902336996058c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Bytes message = FromText(c.message);
    const Bytes want[] = {FromHex(c.symmetric2), FromHex(c.symmetry)};
    for (int m = 0; m < 2; ++m) {
      EXPECT_EQ(EncryptFixed(kModes[m], message, TestKey()), want[m])
          << kModes[m].name;
      // The optional equals the message only if it holds a value, so a refusal fails even for the
      // empty message.
      EXPECT_EQ(Decrypt(kModes[m], want[m], TestKey()), message)
          << kModes[m].name;
    }
  }
}

TEST(SymmetricCipherTest, RoundTripEveryLength) {
  std::mt19937 gen(1);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    // Consecutive lengths run through all eight pad counts again and again, with messages from
    // none at all to many whole blocks.
    for (size_t n = 0; n <= 600; ++n) {
      const Bytes key = RandomBytes(gen, 16);
      const Bytes message = RandomBytes(gen, n);
      const Bytes cipher = Encrypt(mode, message, key);
      ASSERT_EQ(cipher.size(), VuSymmetricEncrypt2Length(n));
      ASSERT_EQ(Decrypt(mode, cipher, key), message) << n;
    }
  }
}

TEST(SymmetricCipherTest, DecryptAcceptsLargerCapacityAndEmptyOutput) {
  for (const Mode& mode : kModes) {
    const Bytes cipher = Encrypt(mode, FromText("hello"), TestKey());
    Bytes out(100, 0xEE);
    unsigned int out_len = out.size();
    ASSERT_TRUE(mode.decrypt(cipher.data(), cipher.size(), TestKey().data(), 16,
                             out.data(), &out_len));
    EXPECT_EQ(out_len, 5u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), FromText("hello"));
    // Still the fill byte, so neither the trailer zeros nor anything else was written past the
    // message.
    EXPECT_EQ(out[5], 0xEE);

    // An empty message needs no output buffer at all.
    const Bytes empty = Encrypt(mode, {}, TestKey());
    out_len = 0;
    // The null pointer is acceptable because no position lies between the end of the head and the
    // start of the trailer, so nothing is stored.
    EXPECT_TRUE(mode.decrypt(empty.data(), empty.size(), TestKey().data(), 16,
                             nullptr, &out_len));
    EXPECT_EQ(out_len, 0u);
  }
}

TEST(SymmetricCipherTest, DecryptsInPlace) {
  std::mt19937 gen(5);
  for (const Mode& mode : kModes) {
    // Length 6 has no padding, so plaintext moves back by only 3 bytes, the tightest case for a
    // shared buffer; length 7 has 7 padding bytes and moves back by 10.
    for (size_t n : {0, 1, 6, 7, 8, 100, 333}) {
      const Bytes message = RandomBytes(gen, n);
      Bytes buffer = Encrypt(mode, message, TestKey());
      unsigned int out_len = buffer.size();
      ASSERT_TRUE(mode.decrypt(buffer.data(), buffer.size(), TestKey().data(),
                               16, buffer.data(), &out_len));
      buffer.resize(out_len);
      EXPECT_EQ(buffer, message) << mode.name << " n=" << n;
    }
  }
}

TEST(SymmetricCipherTest, SameMessageGivesDifferentCiphertexts) {
  for (const Mode& mode : kModes) {
    std::set<std::string> seen;
    std::set<int> header_high_bits;
    for (int i = 0; i < 64; ++i) {
      const Bytes cipher = Encrypt(mode, FromText("same message"), TestKey());
      // Twelve message bytes take 2 padding bytes, which leaves 5 + 4 * 8 = 37 random bits in the
      // head. A repeat among 64 draws has a chance of about 1 in 68 million.
      seen.insert(std::string(cipher.begin(), cipher.end()));
      // The shift drops the pad count, which is the same for every draw, and keeps the five random
      // bits.
      header_high_bits.insert(HeaderByte(cipher, TestKey()) >> 3);
    }
    EXPECT_EQ(seen.size(), 64u) << mode.name;
    // 64 draws of five random bits all equal would be a broken source.
    EXPECT_GT(header_high_bits.size(), 1u) << mode.name;
  }
}

TEST(SymmetricCipherTest, OsRandomBytesFillsTheBuffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string buffer(32, '\0');
    ASSERT_TRUE(internal::OsRandomBytes(
        reinterpret_cast<uint8_t*>(buffer.data()), buffer.size()));
    seen.insert(buffer);
  }
  EXPECT_EQ(seen.size(), 8u);
  // A source that reported success without writing would leave the zero fill in place.
  EXPECT_EQ(seen.count(std::string(32, '\0')), 0u);
}

TEST(SymmetricCipherTest, FailingRandomSourceEncryptsNothing) {
  for (const Mode& mode : kModes) {
    Bytes out(16, 0xEE);
    // Must be overwritten with 0, as that is the only sign of failure a void function can give.
    unsigned int out_len = 999;
    const Bytes message = FromText("abc");
    internal::SymmetricEncrypt(mode.chaining, message.data(), message.size(),
                               TestKey().data(), 16, out.data(), &out_len,
                               [](uint8_t*, size_t) { return false; });
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(out, Bytes(16, 0xEE));
  }
}

TEST(SymmetricCipherTest, OtherModeDoesNotDecrypt) {
  std::mt19937 gen(2);
  for (size_t n : {0, 1, 7, 8, 31, 200}) {
    const Bytes key = RandomBytes(gen, 16);
    const Bytes message = RandomBytes(gen, n);
    // The first block deciphers correctly in either mode, so the pad count is right and the
    // refusal has to come from the trailer check in the last block.
    EXPECT_FALSE(Decrypt(kModes[1], Encrypt(kModes[0], message, key), key))
        << n;
    EXPECT_FALSE(Decrypt(kModes[0], Encrypt(kModes[1], message, key), key))
        << n;
  }
}

TEST(SymmetricCipherTest, ShortKeyIsRefused) {
  const Bytes key15(15, 0x42);
  for (const Mode& mode : kModes) {
    Bytes out(16, 0xEE);
    unsigned int out_len = 16;
    const Bytes message = FromText("abc");
    mode.encrypt(message.data(), message.size(), key15.data(), key15.size(),
                 out.data(), &out_len);
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(out, Bytes(16, 0xEE));

    const Bytes cipher = Encrypt(mode, message, TestKey());
    out_len = out.size();
    EXPECT_FALSE(mode.decrypt(cipher.data(), cipher.size(), key15.data(),
                              key15.size(), out.data(), &out_len));
    // Decryption leaves the capacity as it was on a short key, whereas encryption above sets the
    // length to 0.
    EXPECT_EQ(out_len, 16u);
  }
}

TEST(SymmetricCipherTest, KeyBytesAfterTheSixteenthAreIgnored) {
  Bytes long_key = TestKey();
  for (int i = 0; i < 16; ++i)
    long_key.push_back(static_cast<uint8_t>(0xA0 + i));
  const Bytes message = FromText("The quick brown fox");
  for (const Mode& mode : kModes) {
    // Fixed head bytes are needed here: with random ones two ciphertexts would differ even under
    // the same key.
    const Bytes cipher = EncryptFixed(mode, message, TestKey());
    EXPECT_EQ(EncryptFixed(mode, message, long_key), cipher);
    EXPECT_EQ(Decrypt(mode, cipher, long_key), message);
  }
}

TEST(SymmetricCipherTest, BadCiphertextLengthsAreRefused) {
  for (const Mode& mode : kModes) {
    const Bytes cipher = Encrypt(mode, Bytes(30, 'q'), TestKey());  // 40 bytes
    // 0 and 8 are whole blocks but below the 16-byte minimum, 17, 23 and 39 are long enough but
    // not whole blocks, and 1 and 15 are neither.
    for (size_t len : {0, 1, 8, 15, 17, 23, 39}) {
      Bytes out(64, 0xEE);
      unsigned int out_len = out.size();
      EXPECT_FALSE(mode.decrypt(cipher.data(), len, TestKey().data(), 16,
                                out.data(), &out_len))
          << len;
      EXPECT_EQ(out_len, 64u);
      EXPECT_EQ(out, Bytes(64, 0xEE));
    }
  }
}

TEST(SymmetricCipherTest, PadCountThatDoesNotFitIsRefused) {
  // A 16-byte ciphertext whose header announces 7 padding bytes would need
  // 17 bytes of framing. Build its first block by hand (the first block is
  // enciphered the same way in both modes).
  uint8_t plain[8] = {0x07, 0, 0, 0, 0, 0, 0, 0};
  // The second block can stay zero, since the pad count is refused before that block is
  // deciphered.
  Bytes cipher(16, 0);
  internal::TeaEncryptBlock(plain, TestKey().data(), cipher.data());
  for (const Mode& mode : kModes) {
    Bytes out(16, 0xEE);
    unsigned int out_len = out.size();
    EXPECT_FALSE(mode.decrypt(cipher.data(), cipher.size(), TestKey().data(),
                              16, out.data(), &out_len));
    EXPECT_EQ(out_len, 16u);
    EXPECT_EQ(out, Bytes(16, 0xEE));
  }
}

TEST(SymmetricCipherTest, TooSmallCapacityFailsBeforeWriting) {
  const Bytes message = FromText("twenty-one characters");
  for (const Mode& mode : kModes) {
    const Bytes cipher = Encrypt(mode, message, TestKey());
    Bytes out(message.size(), 0xEE);
    // One byte short of the 21 needed. The second call below passes exactly 21, which must be
    // enough although the ciphertext has 32 bytes.
    unsigned int out_len = message.size() - 1;
    EXPECT_FALSE(mode.decrypt(cipher.data(), cipher.size(), TestKey().data(),
                              16, out.data(), &out_len));
    EXPECT_EQ(out_len, message.size() - 1);
    EXPECT_EQ(out, Bytes(message.size(), 0xEE));

    out_len = message.size();
    EXPECT_TRUE(mode.decrypt(cipher.data(), cipher.size(), TestKey().data(), 16,
                             out.data(), &out_len));
    EXPECT_EQ(out, message);
  }
}

TEST(SymmetricCipherTest, AnyFlippedBitInTheLastBlockIsRejected) {
  for (const Mode& mode : kModes) {
    // The first byte of the last block is salt for length 0 and the last message byte for the
    // others; the remaining seven are the trailer.
    for (size_t n : {0, 5, 6, 40}) {
      const Bytes cipher = EncryptFixed(mode, Bytes(n, 'm'), TestKey());
      for (size_t bit = 0; bit < 64; ++bit) {
        Bytes tampered = cipher;
        // Bit 13, for example, is bit 5 of the second byte in the last block.
        tampered[cipher.size() - 8 + bit / 8] ^= 1 << (bit % 8);
        EXPECT_FALSE(Decrypt(mode, tampered, TestKey()))
            << mode.name << " n=" << n << " bit=" << bit;
      }
    }
  }
}

TEST(SymmetricCipherTest, DoubleFeedbackRejectsAnyFlippedBit) {
  // Every block feeds into all later ones, so damage anywhere reaches the
  // trailer.
  const Mode& mode = kModes[0];
  // 45 + 10 rounds up to 56 bytes, so the loop tries 448 single-bit changes.
  const Bytes cipher = EncryptFixed(mode, Bytes(45, 'm'), TestKey());
  for (size_t bit = 0; bit < cipher.size() * 8; ++bit) {
    Bytes tampered = cipher;
    tampered[bit / 8] ^= 1 << (bit % 8);
    EXPECT_FALSE(Decrypt(mode, tampered, TestKey())) << bit;
  }
}

TEST(SymmetricCipherTest, BlockChainingSurvivesAnyFlippedBit) {
  // Plain chaining carries a flip in block i into the same bit of block
  // i + 1 only, so a flip that misses the trailer may decrypt, to a damaged
  // message. It must never read or write out of bounds.
  const Mode& mode = kModes[1];
  const Bytes message(45, 'm');
  const Bytes cipher = EncryptFixed(mode, message, TestKey());
  for (size_t bit = 0; bit < cipher.size() * 8; ++bit) {
    Bytes tampered = cipher;
    tampered[bit / 8] ^= 1 << (bit % 8);
    const std::optional<Bytes> plain = Decrypt(mode, tampered, TestKey());
    // A refusal is just as acceptable: it happens when the change reaches a trailer byte, as with
    // most bits of the second-last block.
    if (plain) {
      // A flip in the first block can alter the pad count and with it the message length. Even pad
      // 0 leaves at most 56 - 10 = 46 bytes.
      EXPECT_LE(plain->size(), cipher.size() - 10);
      EXPECT_NE(*plain, message) << bit;
    }
  }
}

TEST(SymmetricCipherTest, TruncatedCiphertextIsRejected) {
  std::mt19937 gen(3);
  for (const Mode& mode : kModes) {
    Bytes message = RandomBytes(gen, 100);
    for (auto& b : message) b |= 1;  // no zero byte can pose as a trailer
    const Bytes cipher = Encrypt(mode, message, TestKey());
    // Only cuts by a multiple of 8 get past the length check. The new last block then holds
    // message bytes alone, all odd, so the zero check fails in plain chaining as well.
    for (size_t cut = 1; cut <= 64; ++cut) {
      const Bytes truncated(cipher.begin(), cipher.end() - cut);
      EXPECT_FALSE(Decrypt(mode, truncated, TestKey()))
          << mode.name << " cut=" << cut;
    }
  }
}

TEST(SymmetricCipherTest, WrongKeyIsRejected) {
  std::mt19937 gen(4);
  for (const Mode& mode : kModes) {
    const Bytes key = RandomBytes(gen, 16);
    const Bytes cipher = Encrypt(mode, RandomBytes(gen, 77), key);
    // A wrong key also garbles the pad count, but any count from 0 to 7 fits this 88-byte
    // ciphertext, so the trailer check has to do the refusing.
    for (int i = 0; i < 200; ++i) {
      EXPECT_FALSE(Decrypt(mode, cipher, RandomBytes(gen, 16)));
    }
    // One flipped key bit is as good as any other wrong key.
    for (size_t bit = 0; bit < 128; ++bit) {
      Bytes near = key;
      near[bit / 8] ^= 1 << (bit % 8);
      EXPECT_FALSE(Decrypt(mode, cipher, near)) << bit;
    }
  }
}

TEST(SymmetricCipherTest, TooLongMessageIsRefusedWithoutReadingIt) {
  // The announced length has no ciphertext length that fits, so nothing is
  // read from the (tiny) input and nothing is written.
  const uint8_t input[1] = {0};
  for (const Mode& mode : kModes) {
    Bytes out(16, 0xEE);
    unsigned int out_len = 7;
    // The sum has to be computed in 64 bits: in 32 bits 0xFFFFFFFF + 10 would wrap to 9, round up
    // to 16 and seem to fit the buffer.
    mode.encrypt(input, 0xFFFFFFFFu, TestKey().data(), 16, out.data(),
                 &out_len);
    EXPECT_EQ(out_len, 0u);
    EXPECT_EQ(out, Bytes(16, 0xEE));
  }
}

}  // namespace
}  // namespace lumo
