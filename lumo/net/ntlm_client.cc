#include "lumo/net/ntlm_client.h"

namespace lumo {

NtlmClient::~NtlmClient() = default;

}  // namespace lumo
