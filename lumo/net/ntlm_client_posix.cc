// NTLM through the system GSSAPI with the NTLMSSP mechanism (gss-ntlmssp).
// It works standalone: no domain controller, no configuration beyond the
// mechanism's registration in /etc/gss/mech.d.

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumo/base/logging.h"
#include "lumo/net/ntlm_client.h"
#include "lumo/net/secure_zero_internal.h"

namespace lumo {

namespace {

// 1.3.6.1.4.1.311.2.2.10, the NTLMSSP mechanism.
gss_OID_desc kNtlmsspOid = {
    10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// Compares the encoded bytes, not the pointers, because the library's mechanism list has its own
// storage. The length test comes first so that memcmp never reads past the shorter encoding.
bool SameOid(const gss_OID_desc& a, const gss_OID_desc& b) {
  return a.length == b.length &&
         std::memcmp(a.elements, b.elements, a.length) == 0;
}

// The texts of a GSSAPI major and minor status, for the log.
std::string StatusText(OM_uint32 major, OM_uint32 minor) {
  std::string text;
  auto append = [&text](OM_uint32 code, int type, gss_OID mech) {
    OM_uint32 context = 0;
    // One status can carry several messages. Each call yields one and moves `context` on; it
    // returns to 0 after the last.
    do {
      OM_uint32 ignored;
      gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
      // A code that can't be displayed ends only its own part; text gathered so far is still
      // returned.
      if (GSS_ERROR(gss_display_status(&ignored, code, type, mech, &context,
                                       &message))) {
        return;
      }
      if (!text.empty()) text += "; ";
      text.append(static_cast<const char*>(message.value), message.length);
      gss_release_buffer(&ignored, &message);
    } while (context != 0);
  };
  append(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
  // Minor codes are numbered by each mechanism, so the lookup needs the mechanism's OID, while
  // major codes are common to GSSAPI.
  if (minor != 0) append(minor, GSS_C_MECH_CODE, &kNtlmsspOid);
  return text;
}

// Looks for the mechanism in the list GSSAPI reports. A failed query counts as not installed.
bool NtlmsspInstalled() {
  OM_uint32 minor;
  gss_OID_set mechs = GSS_C_NO_OID_SET;
  if (GSS_ERROR(gss_indicate_mechs(&minor, &mechs)) || mechs == nullptr) {
    return false;
  }
  bool found = false;
  for (size_t i = 0; i < mechs->count; ++i) {
    if (SameOid(mechs->elements[i], kNtlmsspOid)) found = true;
  }
  gss_release_oid_set(&minor, &mechs);
  return found;
}

// Holds one exchange as three GSSAPI handles. AcquireCredentials fills `credentials_` and
// `target_`; Step needs both and creates `context_` on the negotiate call, then continues it with
// the server's challenge.
class GssapiNtlmClient : public NtlmClient {
 public:
  GssapiNtlmClient() = default;
  // The handles are owned raw, so a copy would release them a second time.
  GssapiNtlmClient(const GssapiNtlmClient&) = delete;
  GssapiNtlmClient& operator=(const GssapiNtlmClient&) = delete;

  ~GssapiNtlmClient() override {
    OM_uint32 minor;
    // An exchange can stop after any step, so each handle is released only if it was obtained.
    if (context_ != GSS_C_NO_CONTEXT) {
      gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    }
    if (credentials_ != GSS_C_NO_CREDENTIAL) {
      gss_release_cred(&minor, &credentials_);
    }
    if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
  }

  int AcquireCredentials(const std::string& domain, const std::string& user,
                         const std::string& password,
                         const std::string& target_host) override {
    OM_uint32 minor = 0;
    std::string principal = domain + "\\" + user;
    gss_buffer_desc principal_buffer = {principal.size(), principal.data()};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 major =
        gss_import_name(&minor, &principal_buffer, GSS_C_NT_USER_NAME, &name);
    if (GSS_ERROR(major)) {
      LUMO_LOG(0, "gssapi import user name failed:{}",
               StatusText(major, minor));
      return static_cast<int>(major);
    }

    // The mechanism wants a NUL-terminated password; this copy is ours to
    // wipe.
    std::vector<char> secret(password.begin(), password.end());
    secret.push_back('\0');
    // The length leaves out the terminator: for "wrong" the vector holds 6 bytes and the buffer
    // says 5.
    gss_buffer_desc secret_buffer = {password.size(), secret.data()};
    gss_OID_set_desc mechs = {1, &kNtlmsspOid};
    major = gss_acquire_cred_with_password(
        &minor, name, &secret_buffer, GSS_C_INDEFINITE, &mechs, GSS_C_INITIATE,
        &credentials_, nullptr, nullptr);
    internal::SecureZero(secret.data(), secret.size());
    gss_release_name(&minor, &name);
    if (GSS_ERROR(major)) {
      LUMO_LOG(0, "gssapi acquire credentials failed:{}",
               StatusText(major, minor));
      // The null value makes Step refuse to run and the destructor skip the release.
      credentials_ = GSS_C_NO_CREDENTIAL;
      return static_cast<int>(major);
    }

    std::string service = "HTTP@" + target_host;
    gss_buffer_desc service_buffer = {service.size(), service.data()};
    major = gss_import_name(&minor, &service_buffer, GSS_C_NT_HOSTBASED_SERVICE,
                            &target_);
    if (GSS_ERROR(major)) {
      LUMO_LOG(0, "gssapi import target name failed:{}",
               StatusText(major, minor));
      // The credentials stay held until destruction, but Step still refuses because the target is
      // missing.
      target_ = GSS_C_NO_NAME;
      return static_cast<int>(major);
    }
    return 0;
  }

  bool GenerateNegotiateToken(std::string* token) override {
    return Step(GSS_C_NO_BUFFER, token);
  }

  bool GenerateAuthenticateToken(const std::string& challenge,
                                 std::string* token) override {
    // Only a negotiate step creates the context. Without this test, the challenge would go into a
    // call that starts a new exchange.
    if (context_ == GSS_C_NO_CONTEXT) return false;
    gss_buffer_desc input = {challenge.size(),
                             const_cast<char*>(challenge.data())};
    return Step(&input, token);
  }

 private:
  // Runs one round of the handshake for both token methods; a null `input` buffer marks the first
  // round.
  bool Step(gss_buffer_t input, std::string* token) {
    token->clear();
    if (credentials_ == GSS_C_NO_CREDENTIAL || target_ == GSS_C_NO_NAME) {
      return false;
    }
    OM_uint32 minor = 0;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    // `context_` goes in by address so that the first round can store the new context and the
    // second resume it. GSS_S_CONTINUE_NEEDED, the usual result while a reply is awaited, isn't an
    // error to GSS_ERROR.
    const OM_uint32 major = gss_init_sec_context(
        &minor, credentials_, &context_, target_, &kNtlmsspOid, 0,
        GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, input, nullptr, &output,
        nullptr, nullptr);
    if (GSS_ERROR(major)) {
      LUMO_LOG(0, "gssapi init security context failed:{}",
               StatusText(major, minor));
      gss_release_buffer(&minor, &output);
      return false;
    }
    // An empty token leaves nothing to send. The limit is inclusive: 1024 bytes pass, 1025 fail.
    const bool fits = output.length > 0 && output.length <= kMaxTokenSize;
    if (fits) {
      // Copied out before the release below frees the library's memory.
      token->assign(static_cast<const char*>(output.value), output.length);
    } else {
      LUMO_LOG(0, "ntlm token size out of range:{}", output.length);
    }
    gss_release_buffer(&minor, &output);
    return fits;
  }

  // Owned handles; the null constants mean "not obtained", which Step and the destructor rely on.
  gss_cred_id_t credentials_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
  gss_name_t target_ = GSS_C_NO_NAME;
};

}  // namespace

// static
std::unique_ptr<NtlmClient> NtlmClient::Create() {
  // Checked before any object exists, so callers learn of a missing mechanism here and not from a
  // failed AcquireCredentials.
  if (!NtlmsspInstalled()) {
    LUMO_LOG(0, "gssapi has no ntlmssp mechanism (is gss-ntlmssp installed?)");
    return nullptr;
  }
  return std::make_unique<GssapiNtlmClient>();
}

}  // namespace lumo
