#ifndef LUMO_NET_SOCKET_H_
#define LUMO_NET_SOCKET_H_

#include <memory>

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/io_buffer.h"

namespace lumo {

// The data path every socket offers. A socket belongs to the IO thread it was
// created on; every method runs there and callbacks run there too.
//
// `Read` and `Write` return a byte count (a read result of 0 means end of
// stream) or a negative NetError at once, or ERR_IO_PENDING, after which
// `callback` runs exactly once, later, with the final result; it may destroy
// the socket. A result other than ERR_IO_PENDING means the callback never
// runs: callers handle a write (or read) that completes at once as its
// completion. The TCP sockets complete most writes at once. At most one read
// and one write are pending at a time, and the buffer stays shared with the
// socket until the operation completes.
class LUMO_EXPORT Socket {
 public:
  virtual ~Socket();

  virtual int Read(std::shared_ptr<IOBuffer> buf, int buf_len,
                   CompletionOnceCallback callback) = 0;
  virtual int Write(std::shared_ptr<IOBuffer> buf, int buf_len,
                    CompletionOnceCallback callback) = 0;
  // Set the kernel's buffer sizes; OK or a negative NetError.
  virtual int SetReceiveBufferSize(int size) = 0;
  virtual int SetSendBufferSize(int size) = 0;
};

}  // namespace lumo

#endif  // LUMO_NET_SOCKET_H_
