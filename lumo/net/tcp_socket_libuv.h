#ifndef LUMO_NET_TCP_SOCKET_LIBUV_H_
#define LUMO_NET_TCP_SOCKET_LIBUV_H_

#include <uv.h>

#include <memory>

#include "lumo/base/export.h"
#include "lumo/net/tcp_socket.h"
#include "lumo/net/weak_factory.h"

namespace lumo {

// The TCP transport over one libuv TCP handle on the current IO thread's
// loop. Reads go straight into the caller's buffer and libuv reads only while
// a `Read` is pending, so nothing is buffered here and a slow reader pushes
// back on the peer. All methods and callbacks on that IO thread.
//
// Opening or adopting a socket blocks SIGPIPE on the calling thread (and the
// threads it starts later): a write after the peer reset the connection then
// fails with a NetError instead of ending the process.
//
// Small writes (below 16 KiB) made from inside a read callback, from the
// second one on, are held back by the kernel (TCP_CORK) until the callback
// returns, so that the answers to a burst of requests leave together; a
// callback that writes and then works on for long delays them that long.
// Small writes made by tasks (or by other callbacks) are treated alike: the
// first one goes out at once and queues a task on the IO thread; the ones
// made before that task runs (by the same task, or by tasks queued before
// it) are held back until then, so a task that writes twice and then works
// on for long delays the second write that long too. Either way, nothing is
// held back once the IO thread waits for IO, and closing the socket sends
// what was held back.
//
// The handle and every libuv request belong to one owner at a time: this
// socket while it is open, then, from `Close` on, a request record of the IO
// pump that frees them once libuv has closed the handle.
class LUMO_EXPORT TCPSocketLibuv : public TCPSocket {
 public:
  TCPSocketLibuv();
  TCPSocketLibuv(const TCPSocketLibuv&) = delete;
  TCPSocketLibuv& operator=(const TCPSocketLibuv&) = delete;
  // Closes the socket; pending callbacks never run.
  ~TCPSocketLibuv() override;

  int Open(AddressFamily family) override;
  int Bind(const IPEndPoint& address) override;
  // Listen at most once between Open and Close. Connections wait in the
  // kernel's queue, bounded by `backlog`, until an Accept takes them.
  int Listen(int backlog) override;
  // Takes a connection from the kernel only while asked to: OK at once when
  // one is waiting, otherwise ERR_IO_PENDING until one arrives. With an
  // `address` to fill, a connection whose peer cannot be read (it reset
  // before it was accepted) is closed and the Accept fails with that lookup's
  // error (ERR_SOCKET_NOT_CONNECTED); `*address` is then left untouched. A
  // second Accept while one is pending returns ERR_UNEXPECTED.
  int Accept(std::unique_ptr<TCPSocket>* socket, IPEndPoint* address,
             CompletionOnceCallback callback) override;
  // A second Connect while one is pending returns ERR_UNEXPECTED and leaves
  // the pending one alone.
  int Connect(const IPEndPoint& address,
              CompletionOnceCallback callback) override;
  // True from a successful connect (or acceptance) until Close. It stays
  // true after end of stream, a read or write error or a peer's reset: it
  // says that the socket may be used, not that the peer is still there.
  bool IsConnected() const override;
  // Always ERR_IO_PENDING (or an error at once); the result comes through
  // `callback`. A read of `len` <= 0 completes with ERR_NO_BUFFER_SPACE. End
  // of stream is a result of 0 and leaves the socket connected until Close.
  // A second Read while one is pending returns ERR_UNEXPECTED and leaves the
  // pending one alone.
  int Read(std::shared_ptr<IOBuffer> buf, int len,
           CompletionOnceCallback callback) override;
  // Writes at once what the kernel takes: returns `len` when that is every
  // byte, and `callback` is then dropped without running. Otherwise
  // ERR_IO_PENDING, and `callback` runs with `len` (or the error) once libuv
  // has written the rest. A failure of the first attempt (ERR_FAILED for a
  // connection the peer has reset) is returned at once. A second Write while
  // one is pending returns ERR_UNEXPECTED and leaves the pending one alone.
  int Write(std::shared_ptr<IOBuffer> buf, int len,
            CompletionOnceCallback callback) override;
  bool SetKeepAlive(bool enable, unsigned int delay) override;
  bool SetNoDelay(bool no_delay) override;
  void Close() override;
  bool IsValid() const override;
  int GetSockName(IPEndPoint& address) const override;
  int GetPeerName(IPEndPoint& address) const override;
  int SetReceiveBufferSize(int size) override;
  int SetSendBufferSize(int size) override;

 private:
  struct ReadRecord;
  struct WriteRecord;
  struct ConnectRecord;
  struct AcceptRecord;

  // Takes over the handle of an accepted connection: the socket is born
  // connected.
  void AdoptConnectedUVSock(std::unique_ptr<uv_tcp_t> handle);
  // Takes one connection from the kernel (or the one libuv holds) into
  // `*socket`: OK, ERR_IO_PENDING when none waits, or the failure.
  int AcceptOne(std::unique_ptr<TCPSocket>* socket, IPEndPoint* address);

  // libuv callbacks; each finds its socket through the handle's or the
  // request's `data` and does nothing when that is null (the socket closed).
  static void OnAlloc(uv_handle_t* handle, size_t suggested_size,
                      uv_buf_t* buf);
  static void OnRead(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void OnWrite(uv_write_t* req, int status);
  static void OnConnect(uv_connect_t* req, int status);
  static void OnConnection(uv_stream_t* server, int status);

  // Holds back (TCP_CORK) the small write of `len` bytes about to be made
  // when it is part of a burst: a read callback's writes, or the writes made
  // by tasks before the burst's end task runs.
  void CorkBurst(int len);
  // Runs as a task after the first write of a burst made outside a read
  // callback; sends what the burst held back.
  void EndTaskBurst();

  // Lives on the stack of OnRead while a read callback runs.
  struct ReadCallbackScope {
    // Set by the destructor when the callback destroyed the socket.
    bool destroyed = false;
    int writes = 0;
    bool corked = false;
  };

  std::unique_ptr<uv_tcp_t> handle_;
  std::unique_ptr<ReadRecord> read_record_;
  std::unique_ptr<WriteRecord> write_record_;
  bool connected_ = false;
  // libuv's reading is started; it stays so between back-to-back reads.
  bool reading_ = false;
  ReadCallbackScope* read_callback_scope_ = nullptr;
  std::unique_ptr<ConnectRecord> connect_record_;
  std::unique_ptr<AcceptRecord> accept_record_;
  // A task that ends the current burst of writes made outside a read
  // callback is queued; the burst's later small writes are held back
  // (`task_burst_corked_`) until it runs.
  bool task_burst_open_ = false;
  bool task_burst_corked_ = false;
  WeakFactory<TCPSocketLibuv> weak_factory_{this};
};

}  // namespace lumo

#endif  // LUMO_NET_TCP_SOCKET_LIBUV_H_
