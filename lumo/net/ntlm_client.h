#ifndef LUMO_NET_NTLM_CLIENT_H_
#define LUMO_NET_NTLM_CLIENT_H_

#include <memory>
#include <string>

#include "lumo/base/export.h"

namespace lumo {

// The client half of an NTLM exchange, over the system's security library
// (GSSAPI with the NTLMSSP mechanism on POSIX). One object carries one
// exchange: AcquireCredentials, then GenerateNegotiateToken, then
// GenerateAuthenticateToken with the server's challenge. Credentials and the
// security context are released when the object is destroyed.
//
// The calls are synchronous and may block briefly; an object is used from
// one thread at a time. Nothing here logs a user name or a password.
class LUMO_EXPORT NtlmClient {
 public:
  // The largest token either step produces; a longer one is a failure.
  static constexpr size_t kMaxTokenSize = 1024;

  virtual ~NtlmClient();

  // The system's NTLM client, or null (after logging why) when the system
  // has no NTLM mechanism.
  static std::unique_ptr<NtlmClient> Create();

  // Gets credentials for `domain`\`user` with `password`, for a server
  // reached as the host-based service "HTTP@`target_host`". Returns 0 on
  // success or the security library's nonzero status. Copies of the
  // password that this call makes are wiped before it returns.
  virtual int AcquireCredentials(const std::string& domain,
                                 const std::string& user,
                                 const std::string& password,
                                 const std::string& target_host) = 0;

  // The first (negotiate) token into `*token`. True on success; false
  // leaves `*token` empty.
  virtual bool GenerateNegotiateToken(std::string* token) = 0;

  // The answer (authenticate) token to the server's `challenge` into
  // `*token`. True on success; false leaves `*token` empty.
  virtual bool GenerateAuthenticateToken(const std::string& challenge,
                                         std::string* token) = 0;
};

}  // namespace lumo

#endif  // LUMO_NET_NTLM_CLIENT_H_
