/*
 * Pins the errno translation of MapSystemErrorToNetError row by row: numbers with a case of their
 * own, some that fall to the default, and some too large to be an errno. Rows use the errno names
 * where there is one, since the numbers differ between platforms.
 */
#include <cerrno>

#include "gtest/gtest.h"
#include "lumo/net/net_errors.h"

namespace lumo {
namespace {

TEST(NetErrorsTest, MapsErrnoByMeaning) {
  struct Case {
    // As wide as the function's parameter, so that a row can hold values above the int range.
    unsigned long os_error;
    int want;
  };
  // The last row shows why the range check comes before the cast to int: cut to 32 bits,
  // 0x100000000 + ECONNRESET is plain ECONNRESET and would give ERR_CONNECTION_RESET. EAGAIN and
  // EWOULDBLOCK may be one number, which a table allows but two case labels do not.
  const Case cases[] = {
      {0, OK},
      {ENOENT, ERR_FILE_NOT_FOUND},
      {EMFILE, ERR_INSUFFICIENT_RESOURCES},
      {ENFILE, ERR_INSUFFICIENT_RESOURCES},
      {EACCES, ERR_ACCESS_DENIED},
      {EPERM, ERR_ACCESS_DENIED},
      {EROFS, ERR_ACCESS_DENIED},
      {ETXTBSY, ERR_ACCESS_DENIED},
      {EBUSY, ERR_ACCESS_DENIED},
      {EIO, ERR_ACCESS_DENIED},
      {EDEADLK, ERR_ACCESS_DENIED},
      {EBADF, ERR_INVALID_HANDLE},
      {ENOMEM, ERR_OUT_OF_MEMORY},
      {ENOSPC, ERR_FILE_NO_SPACE},
      {EDQUOT, ERR_FILE_NO_SPACE},
      {EFBIG, ERR_FILE_NO_SPACE},
      {EEXIST, ERR_FILE_EXISTS},
      {EINVAL, ERR_INVALID_ARGUMENT},
      {ENODEV, ERR_INVALID_ARGUMENT},
      {EPIPE, ERR_CONNECTION_RESET},
      {ENETRESET, ERR_CONNECTION_RESET},
      {ECONNRESET, ERR_CONNECTION_RESET},
      {ENAMETOOLONG, ERR_FILE_PATH_TOO_LONG},
      {ENOSYS, ERR_NOT_IMPLEMENTED},
      {EAGAIN, ERR_IO_PENDING},
      {EWOULDBLOCK, ERR_IO_PENDING},
      {EINPROGRESS, ERR_IO_PENDING},
      {EMSGSIZE, ERR_MSG_TOO_BIG},
      {EAFNOSUPPORT, ERR_ADDRESS_UNREACHABLE},
      {ENETUNREACH, ERR_ADDRESS_UNREACHABLE},
      {EHOSTUNREACH, ERR_ADDRESS_UNREACHABLE},
      {EADDRINUSE, ERR_ADDRESS_IN_USE},
      {EADDRNOTAVAIL, ERR_ADDRESS_INVALID},
      {ENETDOWN, ERR_INTERNET_DISCONNECTED},
      {ECONNABORTED, ERR_CONNECTION_ABORTED},
      {EISCONN, ERR_SOCKET_IS_CONNECTED},
      {ENOTCONN, ERR_SOCKET_NOT_CONNECTED},
      {ETIMEDOUT, ERR_TIMED_OUT},
      {ECONNREFUSED, ERR_CONNECTION_REFUSED},
      // No row of their own: the default.
      {ENOTSOCK, ERR_FAILED},
      {EINTR, ERR_FAILED},
      {EPROTONOSUPPORT, ERR_FAILED},
      // Windows-only numbers mean nothing here.
      {996, ERR_FAILED},
      {997, ERR_FAILED},
      {1200, ERR_FAILED},
      {10054, ERR_FAILED},
      {0xffffffffUL, ERR_FAILED},
      {0x100000000UL + ECONNRESET, ERR_FAILED},
  };
  for (const Case& c : cases) {
    // A failing row does not end the loop; the printed number tells which one it was.
    EXPECT_EQ(MapSystemErrorToNetError(c.os_error), c.want) << c.os_error;
  }
}

}  // namespace
}  // namespace lumo
