// NTLM through the Security Support Provider Interface: the "NTLM" package
// with explicit credentials, so no logged-on user or domain is needed.

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <sspi.h>

#include <memory>
#include <string>
#include <vector>

#include "lumo/base/logging.h"
#include "lumo/net/ntlm_client.h"
#include "lumo/net/secure_zero_internal.h"

namespace lumo {

namespace {

// ISC_REQ_DELEGATE | ISC_REQ_MUTUAL_AUTH | ISC_REQ_REPLAY_DETECT |
// ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_USE_DCE_STYLE |
// ISC_REQ_CONNECTION: what the first step asks for, as the proxy expects.
constexpr ULONG kFirstStepRequirements = 0xa1f;

// The target name both steps pass; NTLM does not look at it.
char kTargetName[] = "NTLM";
char kPackageName[] = "NTLM";

bool IsInvalid(const SecHandle& handle) {
  return handle.dwLower == static_cast<ULONG_PTR>(-1) &&
         handle.dwUpper == static_cast<ULONG_PTR>(-1);
}

class SspiNtlmClient : public NtlmClient {
 public:
  explicit SspiNtlmClient(PSecurityFunctionTableA table) : table_(table) {
    SecInvalidateHandle(&credentials_);
    SecInvalidateHandle(&context_);
  }
  SspiNtlmClient(const SspiNtlmClient&) = delete;
  SspiNtlmClient& operator=(const SspiNtlmClient&) = delete;

  ~SspiNtlmClient() override {
    if (!IsInvalid(context_)) table_->DeleteSecurityContext(&context_);
    if (!IsInvalid(credentials_)) table_->FreeCredentialsHandle(&credentials_);
  }

  int AcquireCredentials(const std::string& domain, const std::string& user,
                         const std::string& password,
                         const std::string& target_host) override {
    // The identity points at copies of ours; the password copy is wiped as
    // soon as the package has taken it.
    std::vector<unsigned char> user_text(user.begin(), user.end());
    std::vector<unsigned char> domain_text(domain.begin(), domain.end());
    std::vector<unsigned char> secret(password.begin(), password.end());
    user_text.push_back('\0');
    domain_text.push_back('\0');
    secret.push_back('\0');
    SEC_WINNT_AUTH_IDENTITY_A identity = {};
    identity.User = user_text.data();
    identity.UserLength = static_cast<unsigned long>(user.size());
    identity.Domain = domain_text.data();
    identity.DomainLength = static_cast<unsigned long>(domain.size());
    identity.Password = secret.data();
    identity.PasswordLength = static_cast<unsigned long>(password.size());
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
    const SECURITY_STATUS status = table_->AcquireCredentialsHandleA(
        nullptr, kPackageName, SECPKG_CRED_OUTBOUND, nullptr, &identity,
        nullptr, nullptr, &credentials_, &expiry_);
    internal::SecureZero(secret.data(), secret.size());
    if (status != SEC_E_OK) {
      SecInvalidateHandle(&credentials_);
      return static_cast<int>(status);
    }
    return 0;
  }

  bool GenerateNegotiateToken(std::string* token) override {
    token->clear();
    if (IsInvalid(credentials_)) return false;
    return Step(&credentials_, nullptr, kFirstStepRequirements, nullptr, token);
  }

  bool GenerateAuthenticateToken(const std::string& challenge,
                                 std::string* token) override {
    token->clear();
    if (IsInvalid(context_)) return false;
    SecBuffer input_buffer = {static_cast<unsigned long>(challenge.size()),
                              SECBUFFER_TOKEN,
                              const_cast<char*>(challenge.data())};
    SecBufferDesc input = {SECBUFFER_VERSION, 1, &input_buffer};
    return Step(nullptr, &context_, 0, &input, token);
  }

 private:
  // One InitializeSecurityContextA call into a token buffer of the largest
  // size; a negative status is a failure, anything else (continue needed
  // included) gives the token.
  bool Step(PCredHandle credentials, PCtxtHandle existing, ULONG requirements,
            PSecBufferDesc input, std::string* token) {
    std::vector<char> out(kMaxTokenSize, 0);
    SecBuffer output_buffer = {static_cast<unsigned long>(out.size()),
                               SECBUFFER_TOKEN, out.data()};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, &output_buffer};
    const SECURITY_STATUS status = table_->InitializeSecurityContextA(
        credentials, existing, kTargetName, requirements, 0, 0, input, 0,
        &context_, &output, &attributes_, &expiry_);
    if (status < 0) return false;
    if (output_buffer.cbBuffer == 0 || output_buffer.cbBuffer > out.size()) {
      LUMO_LOG(0, "ntlm token size out of range:{}", output_buffer.cbBuffer);
      return false;
    }
    token->assign(out.data(), output_buffer.cbBuffer);
    return true;
  }

  PSecurityFunctionTableA table_;
  CredHandle credentials_;
  CtxtHandle context_;
  TimeStamp expiry_ = {};
  ULONG attributes_ = 0;
};

}  // namespace

// static
std::unique_ptr<NtlmClient> NtlmClient::Create() {
  PSecurityFunctionTableA table = InitSecurityInterfaceA();
  if (table == nullptr) return nullptr;
  return std::make_unique<SspiNtlmClient>(table);
}

}  // namespace lumo
