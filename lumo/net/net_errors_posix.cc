#include <cerrno>

#include "lumo/net/net_errors.h"

namespace lumo {

// errno values grouped by the meaning they share with the system errors the
// network layer distinguishes; everything else is ERR_FAILED.
NetError MapSystemErrorToNetError(unsigned long os_error) {
  // errno values are small positive ints; anything larger cannot be one.
  if (os_error > 0x7fffffffUL) return ERR_FAILED;
  switch (static_cast<int>(os_error)) {
    case 0:
      return OK;
    case ENOENT:
      return ERR_FILE_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERR_INSUFFICIENT_RESOURCES;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EBUSY:
    case EIO:
    case EDEADLK:
      return ERR_ACCESS_DENIED;
    case EBADF:
      return ERR_INVALID_HANDLE;
    case ENOMEM:
      return ERR_OUT_OF_MEMORY;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERR_FILE_NO_SPACE;
    case EEXIST:
      return ERR_FILE_EXISTS;
    case EINVAL:
    case ENODEV:
      return ERR_INVALID_ARGUMENT;
    case EPIPE:
    case ENETRESET:
    case ECONNRESET:
      return ERR_CONNECTION_RESET;
    case ENAMETOOLONG:
      return ERR_FILE_PATH_TOO_LONG;
    case ENOSYS:
      return ERR_NOT_IMPLEMENTED;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    // A non-blocking connect reports its pending state this way.
    case EINPROGRESS:
      return ERR_IO_PENDING;
    case EMSGSIZE:
      return ERR_MSG_TOO_BIG;
    case EAFNOSUPPORT:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ERR_ADDRESS_UNREACHABLE;
    case EADDRINUSE:
      return ERR_ADDRESS_IN_USE;
    case EADDRNOTAVAIL:
      return ERR_ADDRESS_INVALID;
    case ENETDOWN:
      return ERR_INTERNET_DISCONNECTED;
    case ECONNABORTED:
      return ERR_CONNECTION_ABORTED;
    case EISCONN:
      return ERR_SOCKET_IS_CONNECTED;
    case ENOTCONN:
      return ERR_SOCKET_NOT_CONNECTED;
    case ETIMEDOUT:
      return ERR_TIMED_OUT;
    case ECONNREFUSED:
      return ERR_CONNECTION_REFUSED;
    default:
      return ERR_FAILED;
  }
}

}  // namespace lumo
