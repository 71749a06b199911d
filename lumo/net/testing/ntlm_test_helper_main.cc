// An NTLM authenticator for squid's "auth_param ntlm program", for the
// proxy tests: it really verifies passwords, with gss-ntlmssp as the
// acceptor. Users come from NTLM_USER_FILE (lines "DOMAIN:user:password");
// the first argument, when given, names that file.
//
// squid's stateful helper protocol, one line each way:
//   "YR <negotiate b64>"    -> "TT <challenge b64>"
//   "KK <authenticate b64>" -> "AF <b64> <user>" or "NA <reason>"
// and "BH <reason>" for anything it cannot handle.

#include <gssapi/gssapi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "lumo/crypto/base64.h"

namespace {

gss_OID_desc kNtlmsspOid = {
    10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

std::string ToBase64(const void* data, size_t size) {
  return lumo::Base64Encode(static_cast<const uint8_t*>(data),
                            static_cast<unsigned int>(size));
}

// squid reads the user name as a word in which "\" escapes.
std::string EscapeWord(const std::string& word) {
  std::string out;
  for (char c : word) {
    if (c == '\\' || c == ' ') out += '\\';
    out += c;
  }
  return out;
}

class Acceptor {
 public:
  bool Init() {
    OM_uint32 minor;
    gss_OID_set_desc mechs = {1, &kNtlmsspOid};
    return !GSS_ERROR(gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE,
                                       &mechs, GSS_C_ACCEPT, &credentials_,
                                       nullptr, nullptr));
  }

  void Reset() {
    OM_uint32 minor;
    if (context_ != GSS_C_NO_CONTEXT) {
      gss_delete_sec_context(&minor, &context_, GSS_C_NO_BUFFER);
    }
  }

  // One accept step; the reply line to squid.
  std::string Step(const std::string& token, bool first) {
    if (first) Reset();
    OM_uint32 minor = 0;
    gss_buffer_desc input = {token.size(), const_cast<char*>(token.data())};
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    gss_name_t source = GSS_C_NO_NAME;
    const OM_uint32 major = gss_accept_sec_context(
        &minor, &context_, credentials_, &input, GSS_C_NO_CHANNEL_BINDINGS,
        &source, nullptr, &output, nullptr, nullptr, nullptr);
    std::string reply;
    if (GSS_ERROR(major)) {
      reply = first ? "BH negotiate refused" : "NA authentication failed";
      context_ = GSS_C_NO_CONTEXT;
    } else if (first) {
      reply = (major & GSS_S_CONTINUE_NEEDED) && output.length > 0
                  ? "TT " + ToBase64(output.value, output.length)
                  : "BH no challenge";
    } else if (major & GSS_S_CONTINUE_NEEDED) {
      reply = "NA exchange not finished";
    } else {
      gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
      gss_display_name(&minor, source, &name, nullptr);
      std::string user(static_cast<const char*>(name.value), name.length);
      // The mechanism counts a terminating NUL in the name.
      while (!user.empty() && user.back() == '\0') user.pop_back();
      gss_release_buffer(&minor, &name);
      const std::string token_text =
          output.length > 0 ? ToBase64(output.value, output.length) : "=";
      reply = "AF " + token_text + " " + EscapeWord(user);
      Reset();
    }
    if (source != GSS_C_NO_NAME) gss_release_name(&minor, &source);
    gss_release_buffer(&minor, &output);
    return reply;
  }

 private:
  gss_cred_id_t credentials_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context_ = GSS_C_NO_CONTEXT;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("NTLM_USER_FILE", argv[1], 1);
  // Accept NTLMv2 only, whatever the environment says.
  setenv("LM_COMPAT_LEVEL", "5", 1);
  Acceptor acceptor;
  const bool ready = acceptor.Init();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string reply;
    const std::string verb = line.substr(0, 2);
    std::string token;
    if (!ready) {
      reply = "BH no ntlmssp acceptor";
    } else if ((verb != "YR" && verb != "KK") || line.size() < 4 ||
               !lumo::Base64Decode(
                   reinterpret_cast<const uint8_t*>(line.data() + 3),
                   static_cast<unsigned int>(line.size() - 3), &token)) {
      reply = "BH bad request";
    } else {
      reply = acceptor.Step(token, verb == "YR");
    }
    std::cout << reply << "\n" << std::flush;
  }
  return 0;
}
