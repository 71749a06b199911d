// The GSSAPI NTLM client against gss-ntlmssp as the acceptor, in process:
// real tokens, NTLMv2, refused passwords, and a system without the
// mechanism.

#include <gssapi/gssapi.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "lumo/net/ntlm_client.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/skip_unless.h"

namespace lumo {
namespace {

gss_OID_desc kNtlmssp = {
    10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// The server side of one exchange, as squid's helper runs it.
class Acceptor {
 public:
  Acceptor() {
    OM_uint32 minor;
    gss_OID_set_desc mechs = {1, &kNtlmssp};
    ok_ = !GSS_ERROR(gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE,
                                      &mechs, GSS_C_ACCEPT, &credentials_,
                                      nullptr, nullptr));
  }
  ~Acceptor() {
    OM_uint32 minor;
    if (context_ != GSS_C_NO_CONTEXT) {
      gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    }
    if (credentials_ != GSS_C_NO_CREDENTIAL) {
      gss_release_cred(&minor, &credentials_);
    }
  }
  bool ok() const { return ok_; }

  // GSS_S_COMPLETE, GSS_S_CONTINUE_NEEDED or an error; `*output` is the
  // token to send back.
  OM_uint32 Accept(const std::string& input, std::string* output) {
    OM_uint32 minor;
    gss_buffer_desc in = {input.size(), const_cast<char*>(input.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    const OM_uint32 major = gss_accept_sec_context(
        &minor, &context_, credentials_, &in, GSS_C_NO_CHANNEL_BINDINGS,
        nullptr, nullptr, &out, nullptr, nullptr, nullptr);
    output->assign(static_cast<const char*>(out.value), out.length);
    gss_release_buffer(&minor, &out);
    return major;
  }

 private:
  bool ok_ = false;
  gss_cred_id_t credentials_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

class NtlmClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = NtlmClient::Create();
    LUMO_SKIP_UNLESS(client_ != nullptr, "gss-ntlmssp is not installed");
    char path[] = "/tmp/lumo-ntlm-users-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    users_file_ = path;
    std::ofstream(users_file_) << "chat.example:alice:Corr3ct-horse\n";
    setenv("NTLM_USER_FILE", users_file_.c_str(), 1);
    // The acceptor takes NTLMv2 only; the client must not be talked down.
    unsetenv("LM_COMPAT_LEVEL");
  }
  void TearDown() override {
    if (!users_file_.empty()) unlink(users_file_.c_str());
    unsetenv("NTLM_USER_FILE");
  }

  // Runs the exchange; the acceptor's final status.
  OM_uint32 Exchange(const std::string& password, std::string* authenticate) {
    Acceptor acceptor;
    EXPECT_TRUE(acceptor.ok());
    EXPECT_EQ(client_->AcquireCredentials("chat.example", "alice", password,
                                          "proxy.example"),
              0);
    std::string negotiate, challenge, ignored;
    EXPECT_TRUE(client_->GenerateNegotiateToken(&negotiate));
    EXPECT_EQ(negotiate.substr(0, 12), std::string("NTLMSSP\0\1\0\0\0", 12));
    EXPECT_EQ(acceptor.Accept(negotiate, &challenge), GSS_S_CONTINUE_NEEDED);
    EXPECT_TRUE(client_->GenerateAuthenticateToken(challenge, authenticate));
    EXPECT_LE(authenticate->size(), NtlmClient::kMaxTokenSize);
    setenv("LM_COMPAT_LEVEL", "5", 1);
    const OM_uint32 status = acceptor.Accept(*authenticate, &ignored);
    unsetenv("LM_COMPAT_LEVEL");
    return status;
  }

  std::unique_ptr<NtlmClient> client_;
  std::string users_file_;
  testing::ScopedLogCapture log_;
};

TEST_F(NtlmClientTest, RightPasswordIsAcceptedWithAnNtlmV2Answer) {
  std::string authenticate;
  EXPECT_EQ(Exchange("Corr3ct-horse", &authenticate), GSS_S_COMPLETE);
  ASSERT_GE(authenticate.size(), 28u);
  EXPECT_EQ(authenticate.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
  // The NT response of NTLMv1 is 24 bytes; NTLMv2's is longer.
  const auto nt_length = static_cast<uint8_t>(authenticate[20]) |
                         static_cast<uint8_t>(authenticate[21]) << 8;
  EXPECT_GT(nt_length, 24);
  EXPECT_FALSE(log_.Contains("Corr3ct-horse"));
}

TEST_F(NtlmClientTest, WrongPasswordIsRefused) {
  std::string authenticate;
  EXPECT_TRUE(GSS_ERROR(Exchange("wrong", &authenticate)));
}

TEST_F(NtlmClientTest, NoTokenWithoutCredentials) {
  std::string token = "x";
  EXPECT_FALSE(client_->GenerateNegotiateToken(&token));
  EXPECT_TRUE(token.empty());
  EXPECT_FALSE(client_->GenerateAuthenticateToken("challenge", &token));
}

// GSSAPI reads its mechanism list once per process, so the check runs in a
// fresh one whose list is empty.
TEST(NtlmClientWithoutMechanismTest, CreateGivesNullAndSaysWhy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char path[] = "/tmp/lumo-gss-mech-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) _exit(3);
        close(fd);
        setenv("GSS_MECH_CONFIG", path, 1);
        testing::ScopedLogCapture log;
        const bool none = NtlmClient::Create() == nullptr;
        unlink(path);
        if (!none) _exit(1);
        if (!log.Contains("gssapi has no ntlmssp mechanism")) _exit(2);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumo
