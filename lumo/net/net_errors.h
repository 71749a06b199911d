#ifndef LUMO_NET_NET_ERRORS_H_
#define LUMO_NET_NET_ERRORS_H_

#include <cstdint>
#include <string>

#include "lumo/base/export.h"

namespace lumo {

// The result of every network operation. Operations return a plain int: OK
// (0) or a positive byte count on success, a negative value on failure, or
// ERR_IO_PENDING when the operation's callback will run later with the final
// result. The numeric values are part of the library's interface with the
// host; they never change.
enum NetError : int32_t {
  OK = 0,
#define LUMO_NET_ERROR(label, value) ERR_##label = value,
#include "lumo/net/net_error_list.h"
#undef LUMO_NET_ERROR
};

// "ERR_" followed by the code's name ("ERR_CONNECTION_RESET"), "OK" for 0,
// and "ERR_<unknown>" for any value without a name (positive values,
// unassigned negative values and values below the lowest named code).
LUMO_EXPORT std::string ErrorToShortString(int error);

// ErrorToShortString prefixed with "lumo::net::" ("lumo::net::ERR_TIMED_OUT").
LUMO_EXPORT std::string ErrorToString(int error);

// ErrorToString(net_error); the extended code carries no extra text.
LUMO_EXPORT std::string ExtendedErrorToString(int net_error,
                                              int extended_error_code);

// True for the certificate range -218..-200 (unassigned values included) and
// for ERR_SSL_PINNED_KEY_NOT_IN_CERT_CHAIN.
LUMO_EXPORT bool IsCertificateError(int error);

// True for the codes that say the client certificate or its key is unusable.
LUMO_EXPORT bool IsClientCertificateError(int error);

// True exactly for ERR_NAME_NOT_RESOLVED.
LUMO_EXPORT bool IsHostnameResolutionError(int error);

// Translates an operating-system error number (errno here) into a NetError.
// Numbers without a specific meaning for the network layer give ERR_FAILED.
LUMO_EXPORT NetError MapSystemErrorToNetError(unsigned long os_error);

// Translates a libuv status (0 or a negative UV_E* value) into a NetError.
// Statuses without a specific translation give ERR_FAILED.
LUMO_EXPORT NetError MapUVErrorToNetError(int uv_error);

}  // namespace lumo

#endif  // LUMO_NET_NET_ERRORS_H_
