// The SSPI NTLM client: real tokens from the system's NTLM package, checked
// against a challenge of the test's own making. Under Wine the package runs
// Samba's ntlm_auth (package winbind).

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "lumo/net/ntlm_client.h"
#include "lumo/net/testing/connect_job_test_util.h"

namespace lumo {
namespace {

uint16_t Word16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               static_cast<uint8_t>(s[at + 1]) << 8);
}

uint32_t Word32(const std::string& s, size_t at) {
  return Word16(s, at) | static_cast<uint32_t>(Word16(s, at + 2)) << 16;
}

void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8));
}

void Put32(std::string* s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The field a security buffer (length, room, offset) at `at` points to.
std::string Field(const std::string& message, size_t at) {
  const uint16_t length = Word16(message, at);
  const uint32_t offset = Word32(message, at + 4);
  if (offset + length > message.size()) return {};
  return message.substr(offset, length);
}

const char kServerChallenge[] = "\x01\x23\x45\x67\x89\xab\xcd\xef";

// A challenge (type 2) message with target information, which asks for an
// NTLMv2 answer. It grants every flag the client asked for in `negotiate`
// (a client may take a missing one for a downgrade) and sends a version.
std::string ChallengeMessage(const std::string& negotiate) {
  std::string info;
  Put16(&info, 2);  // MsvAvNbDomainName
  Put16(&info, static_cast<uint16_t>(Utf16("CHAT").size()));
  info += Utf16("CHAT");
  Put16(&info, 1);  // MsvAvNbComputerName
  Put16(&info, static_cast<uint16_t>(Utf16("PROXY").size()));
  info += Utf16("PROXY");
  Put32(&info, 0);  // MsvAvEOL
  const std::string target = Utf16("CHAT");
  const uint32_t header = 56;
  const uint32_t asked = negotiate.size() >= 16 ? Word32(negotiate, 12) : 0;
  std::string m("NTLMSSP\0", 8);
  Put32(&m, 2);
  Put16(&m, static_cast<uint16_t>(target.size()));
  Put16(&m, static_cast<uint16_t>(target.size()));
  Put32(&m, header);
  // What was asked (less OEM), plus unicode, NTLM, domain target, target
  // info and version.
  Put32(&m, (asked & ~0x00000002u) | 0x00000001 | 0x00000200 | 0x00010000 |
                0x00800000 | 0x02000000);
  m.append(kServerChallenge, 8);
  m.append(8, '\0');
  Put16(&m, static_cast<uint16_t>(info.size()));
  Put16(&m, static_cast<uint16_t>(info.size()));
  Put32(&m, header + static_cast<uint32_t>(target.size()));
  m.append("\x0a\x00\x61\x4a\x00\x00\x00\x0f", 8);  // 10.0.19041, NTLM 15
  return m + target + info;
}

std::string Hmac(const EVP_MD* md, const std::string& key,
                 const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
       &length);
  return std::string(reinterpret_cast<char*>(out), length);
}

// Whether the NTLMv2 answer's proof was made with `password`:
// HMAC-MD5(NTOWFv2, server challenge + blob) equals its first 16 bytes.
bool ProvesPassword(const std::string& nt_response, const std::string& user,
                    const std::string& domain, const std::string& password) {
  if (nt_response.size() <= 16) return false;
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_NE(md4, nullptr) << "no MD4 in this OpenSSL";
  bool proven = false;
  if (md4 != nullptr) {
    const std::string secret = Utf16(password);
    unsigned char hash[16];
    unsigned int length = 0;
    EVP_Digest(secret.data(), secret.size(), hash, &length, md4, nullptr);
    std::string upper_user = user;
    for (char& c : upper_user) c = static_cast<char>(std::toupper(c));
    const std::string ntowf =
        Hmac(EVP_md5(), std::string(reinterpret_cast<char*>(hash), 16),
             Utf16(upper_user + domain));
    const std::string proof =
        Hmac(EVP_md5(), ntowf,
             std::string(kServerChallenge, 8) + nt_response.substr(16));
    proven = proof == nt_response.substr(0, 16);
    EVP_MD_free(md4);
  }
  if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
  if (standard != nullptr) OSSL_PROVIDER_unload(standard);
  return proven;
}

class NtlmClientWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = NtlmClient::Create();
    ASSERT_NE(client_, nullptr);
  }

  // The authenticate (type 3) message for `password`.
  std::string Authenticate(const std::string& password) {
    EXPECT_EQ(client_->AcquireCredentials("chat.example", "alice", password,
                                          "proxy.example"),
              0);
    std::string negotiate, authenticate;
    EXPECT_TRUE(client_->GenerateNegotiateToken(&negotiate));
    EXPECT_EQ(negotiate.substr(0, 12), std::string("NTLMSSP\0\1\0\0\0", 12));
    EXPECT_LE(negotiate.size(), NtlmClient::kMaxTokenSize);
    EXPECT_TRUE(client_->GenerateAuthenticateToken(ChallengeMessage(negotiate),
                                                   &authenticate));
    EXPECT_LE(authenticate.size(), NtlmClient::kMaxTokenSize);
    return authenticate;
  }

  std::unique_ptr<NtlmClient> client_;
  testing::ScopedLogCapture log_;
};

TEST_F(NtlmClientWinTest, AnswerNamesTheUserAndProvesThePassword) {
  const std::string authenticate = Authenticate("Corr3ct-horse");
  ASSERT_GE(authenticate.size(), 64u);
  EXPECT_EQ(authenticate.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
  EXPECT_EQ(Field(authenticate, 36), Utf16("alice"));
  // The domain as the package sends it (Samba's in upper case), which is
  // also the one its proof is made with.
  std::string domain;
  const std::string domain_field = Field(authenticate, 28);
  for (size_t i = 0; i < domain_field.size(); i += 2) {
    domain.push_back(domain_field[i]);
  }
  std::string lower = domain;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(lower, "chat.example");
  const std::string nt_response = Field(authenticate, 20);
  // NTLMv1's answer is 24 bytes; NTLMv2's is longer.
  EXPECT_GT(nt_response.size(), 24u);
  EXPECT_TRUE(ProvesPassword(nt_response, "alice", domain, "Corr3ct-horse"));
  EXPECT_FALSE(ProvesPassword(nt_response, "alice", domain, "wrong"));
  EXPECT_FALSE(log_.Contains("Corr3ct-horse"));
}

TEST_F(NtlmClientWinTest, NoTokenWithoutCredentials) {
  std::string token = "x";
  EXPECT_FALSE(client_->GenerateNegotiateToken(&token));
  EXPECT_TRUE(token.empty());
  EXPECT_FALSE(client_->GenerateAuthenticateToken("challenge", &token));
}

TEST_F(NtlmClientWinTest, NoAnswerBeforeTheNegotiateStep) {
  ASSERT_EQ(client_->AcquireCredentials("chat.example", "alice", "pw", "p"), 0);
  std::string token = "x";
  EXPECT_FALSE(client_->GenerateAuthenticateToken(
      ChallengeMessage(std::string()), &token));
  EXPECT_TRUE(token.empty());
}

}  // namespace
}  // namespace lumo
