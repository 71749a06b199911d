// The system headers in the order they need (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#if !defined(ERROR_VIRUS_INFECTED)
// Older mingw-w64 headers lack it.
#define ERROR_VIRUS_INFECTED 225L
#endif

#include "lumo/net/net_errors.h"

namespace lumo {

// Windows system errors and Winsock errors grouped by the meaning the network
// layer gives them; everything else is ERR_FAILED.
NetError MapSystemErrorToNetError(unsigned long os_error) {
  // The labels must all differ in value, or the switch does not compile. Some Winsock names are
  // aliases of system codes: WSA_INVALID_HANDLE equals ERROR_INVALID_HANDLE, so the one label
  // serves both.
  switch (os_error) {
    case ERROR_SUCCESS:
      return OK;
    case ERROR_FILE_NOT_FOUND:
    // Windows reports a missing directory on the way separately from a missing file; ENOENT covers
    // both on POSIX.
    case ERROR_PATH_NOT_FOUND:
      return ERR_FILE_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
      return ERR_INSUFFICIENT_RESOURCES;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_IO_DEVICE:
    case ERROR_POSSIBLE_DEADLOCK:
    // Winsock has its own number for a refused access, 10013 against the system's 5, so both need
    // a label.
    case WSAEACCES:
      return ERR_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
      return ERR_INVALID_HANDLE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ERR_OUT_OF_MEMORY;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return ERR_FILE_NO_SPACE;
    case ERROR_FILE_EXISTS:
    // Which of the two arrives depends on the call: CreateFile with CREATE_NEW gives the first,
    // CreateDirectory the second.
    case ERROR_ALREADY_EXISTS:
      return ERR_FILE_EXISTS;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_DEVICE:
    case WSAEINVAL:
      return ERR_INVALID_ARGUMENT;
    case ERROR_BROKEN_PIPE:
    case WSAENETRESET:
    case WSAECONNRESET:
      return ERR_CONNECTION_RESET;
    // As a system error this means a file name that is too long. GetAdaptersAddresses uses the
    // same code for a buffer that is too small, but AdapterGateways handles that itself and does
    // not translate it here.
    case ERROR_BUFFER_OVERFLOW:
    case ERROR_FILENAME_EXCED_RANGE:
      return ERR_FILE_PATH_TOO_LONG;
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ERR_NOT_IMPLEMENTED;
    case ERROR_VIRUS_INFECTED:
      return ERR_FILE_VIRUS_INFECTED;
    case WSA_IO_INCOMPLETE:
    // A graceful shutdown by the peer, kept apart from the reset group above.
    case WSAEDISCON:
      return ERR_CONNECTION_CLOSED;
    // Not a failure: the overlapped operation has started and its result comes later.
    case WSA_IO_PENDING:
    case WSAEWOULDBLOCK:
      return ERR_IO_PENDING;
    case WSAEMSGSIZE:
      return ERR_MSG_TOO_BIG;
    case WSAEAFNOSUPPORT:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return ERR_ADDRESS_UNREACHABLE;
    case WSAEADDRINUSE:
      return ERR_ADDRESS_IN_USE;
    case WSAEADDRNOTAVAIL:
      return ERR_ADDRESS_INVALID;
    case WSAENETDOWN:
      return ERR_INTERNET_DISCONNECTED;
    case WSAECONNABORTED:
      return ERR_CONNECTION_ABORTED;
    case WSAEISCONN:
      return ERR_SOCKET_IS_CONNECTED;
    case WSAENOTCONN:
      return ERR_SOCKET_NOT_CONNECTED;
    case WSAETIMEDOUT:
      return ERR_TIMED_OUT;
    case WSAECONNREFUSED:
      return ERR_CONNECTION_REFUSED;
    // Reached for instance by WSAENOTSOCK, just as ENOTSOCK gives ERR_FAILED on POSIX.
    default:
      return ERR_FAILED;
  }
}

}  // namespace lumo
