/*
 * Turns network error codes into text, sorts them into classes, and maps libuv errors onto them.
 * The text functions build on one another, with the names generated from the shared error list, so
 * a code added there gets its name without a change here. Everything is a pure function of its
 * arguments.
 */
#include "lumo/net/net_errors.h"

#include <uv.h>

namespace lumo {

namespace {

// The name of a code without the "ERR_" prefix, or nullptr when the value is
// not a named error code.
const char* ErrorName(int error) {
  // Each list entry expands to one case that returns its label as a string. Two entries with the
  // same value would be duplicate cases and fail to compile.
  switch (error) {
#define LUMO_NET_ERROR(label, value) \
  case value:                        \
    return #label;
#include "lumo/net/net_error_list.h"
#undef LUMO_NET_ERROR
    default:
      return nullptr;
  }
}

}  // namespace

// OK is handled first because it takes no "ERR_" prefix. A value without a name gives
// "ERR_<unknown>", so the number itself is lost.
std::string ErrorToShortString(int error) {
  if (error == OK) return "OK";
  const char* name = ErrorName(error);
  std::string text = "ERR_";
  text += name != nullptr ? name : "<unknown>";
  return text;
}

std::string ErrorToString(int error) {
  return "lumo::net::" + ErrorToShortString(error);
}

std::string ExtendedErrorToString(int net_error, int extended_error_code) {
  return ErrorToString(net_error);
}

// The codes descend through the block, so ERR_CERT_COMMON_NAME_INVALID is its upper end and the
// marker its excluded lower end.
bool IsCertificateError(int error) {
  // A range test over the certificate block, which stops short of the
  // ERR_CERT_END marker.
  return (error <= ERR_CERT_COMMON_NAME_INVALID && error > ERR_CERT_END) ||
         error == ERR_SSL_PINNED_KEY_NOT_IN_CERT_CHAIN;
}

bool IsClientCertificateError(int error) {
  switch (error) {
    case ERR_BAD_SSL_CLIENT_AUTH_CERT:
    case ERR_SSL_CLIENT_AUTH_PRIVATE_KEY_ACCESS_DENIED:
    case ERR_SSL_CLIENT_AUTH_CERT_NO_PRIVATE_KEY:
    case ERR_SSL_CLIENT_AUTH_SIGNATURE_FAILED:
    case ERR_SSL_CLIENT_AUTH_NO_COMMON_ALGORITHMS:
      return true;
    default:
      return false;
  }
}

bool IsHostnameResolutionError(int error) {
  return error == ERR_NAME_NOT_RESOLVED;
}

// Expects libuv's own codes, which are negative on failure. Several of them share one result, so
// the mapping cannot be reversed.
NetError MapUVErrorToNetError(int uv_error) {
  switch (uv_error) {
    case 0:
      return OK;
    // The operation would block, so it is reported as pending rather than failed.
    case UV_EAGAIN:
      return ERR_IO_PENDING;
    // Malformed requests, including resolver calls with unsuitable hints, families or services.
    case UV_E2BIG:
    case UV_ECHARSET:
    case UV_EDESTADDRREQ:
    case UV_EINVAL:
    case UV_EISDIR:
    case UV_ENAMETOOLONG:
    case UV_EAI_ADDRFAMILY:
    case UV_EAI_FAMILY:
    case UV_EAI_NONAME:
    case UV_EAI_OVERFLOW:
    case UV_EAI_SERVICE:
    case UV_EAI_SOCKTYPE:
    case UV_EAI_BADHINTS:
    case UV_EAI_PROTOCOL:
      return ERR_INVALID_ARGUMENT;
    // A cancelled lookup counts as aborted, unlike the other resolver codes around it.
    case UV_EAI_CANCELED:
      return ERR_ABORTED;
    case UV_EBADF:
    case UV_ENOTSOCK:
      return ERR_INVALID_HANDLE;
    case UV_ETIMEDOUT:
      return ERR_TIMED_OUT;
    case UV_EFBIG:
      return ERR_FILE_TOO_BIG;
    case UV_ENOMEM:
    case UV_EAI_MEMORY:
      return ERR_OUT_OF_MEMORY;
    case UV_ENOTCONN:
      return ERR_SOCKET_NOT_CONNECTED;
    case UV_EEXIST:
      return ERR_FILE_EXISTS;
    case UV_EISCONN:
      return ERR_SOCKET_IS_CONNECTED;
    case UV_ESHUTDOWN:
      return ERR_CONTEXT_SHUT_DOWN;
    case UV_ECONNRESET:
      return ERR_CONNECTION_RESET;
    case UV_ECONNREFUSED:
      return ERR_CONNECTION_REFUSED;
    case UV_ECONNABORTED:
      return ERR_CONNECTION_ABORTED;
    case UV_EADDRNOTAVAIL:
    case UV_EAFNOSUPPORT:
      return ERR_ADDRESS_INVALID;
    case UV_EHOSTUNREACH:
      return ERR_ADDRESS_UNREACHABLE;
    case UV_ENETDOWN:
    case UV_ENETUNREACH:
    case UV_ENONET:
      return ERR_NETWORK_ACCESS_DENIED;
    case UV_EMSGSIZE:
      return ERR_MSG_TOO_BIG;
    case UV_EADDRINUSE:
      return ERR_ADDRESS_IN_USE;
    case UV_ENOBUFS:
      return ERR_NO_BUFFER_SPACE;
    // The descriptor limit, as the system error map reports it too.
    case UV_EMFILE:
    // UV_EMFILE is the limit of the process and UV_ENFILE that of the system; both give the same
    // result.
    case UV_ENFILE:
      return ERR_INSUFFICIENT_RESOURCES;
    case UV_ENOTSUP:
      return ERR_METHOD_NOT_SUPPORTED;
    // Codes without a case end here, UV_EOF for example, as does a positive value such as a byte
    // count.
    default:
      return ERR_FAILED;
  }
}

}  // namespace lumo
