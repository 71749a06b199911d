#include "lumo/net/tcp_socket_libuv.h"

#include <utility>

#include "lumo/base/source_location.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/sockaddr_storage.h"
#include "lumo/net/tcp_socket_libuv_internal.h"
#include "lumo/task/current_thread.h"
#include "lumo/task/thread_task_runner_handle.h"
#include "lumo/task/uv_handle_request_record.h"

namespace lumo {

namespace {

uv_handle_t* AsHandle(uv_tcp_t* tcp) {
  return reinterpret_cast<uv_handle_t*>(tcp);
}

uv_stream_t* AsStream(uv_tcp_t* tcp) {
  return reinterpret_cast<uv_stream_t*>(tcp);
}

// Hands an accepted handle that nobody will own to libuv, which frees it once
// the handle is closed.
void CloseAcceptedHandle(std::unique_ptr<uv_tcp_t> handle) {
  if (!handle) return;
  if (uv_is_closing(AsHandle(handle.get()))) {
    // Someone else (the IO pump shutting down) already closed it without a
    // close callback; its memory is still ours.
    return;
  }
  uv_close(AsHandle(handle.release()), UVHandleCloseCallbackDelete);
}

// The peer of a connected handle into `*out`: OK, or the NetError of the
// failed lookup (ERR_SOCKET_NOT_CONNECTED for a peer that has already reset)
// with `*out` untouched.
int GetPeerEndPoint(const uv_tcp_t* handle, IPEndPoint* out) {
  SockaddrStorage storage;
  int rv = uv_tcp_getpeername(handle, storage.addr, &storage.addr_len);
  if (rv != 0) return MapUVErrorToNetError(rv);
  IPEndPoint endpoint;
  if (!endpoint.FromSockAddr(storage.addr, storage.addr_len)) {
    return ERR_ADDRESS_INVALID;
  }
  *out = endpoint;
  return OK;
}

// Writes from this size on are never held back by a cork.
constexpr int kCorkedWriteLimit = 16 * 1024;

template <typename Callback>
void RunCallback(Callback callback, int result) {
  if (callback) std::move(callback)(result);
}

}  // namespace

struct TCPSocketLibuv::ReadRecord {
  void Reset() {
    buf.reset();
    len = 0;
    bytes_placed = 0;
    callback = nullptr;
  }

  std::shared_ptr<IOBuffer> buf;
  int len = 0;
  int bytes_placed = 0;
  CompletionOnceCallback callback;
};

struct TCPSocketLibuv::WriteRecord {
  // Forgets the finished (or never started) write. The request is kept for
  // the next write; it must no longer be known to libuv.
  void Reset() {
    in_flight = false;
    buf.reset();
    len = 0;
    callback = nullptr;
    uv_buf = uv_buf_init(nullptr, 0);
  }

  // Allocated by the first write that has to wait and reused by later ones;
  // a close hands a request still in flight over to the IO pump.
  std::unique_ptr<uv_write_t> req;
  // True while libuv holds `req`.
  bool in_flight = false;
  std::shared_ptr<IOBuffer> buf;
  int len = 0;
  CompletionOnceCallback callback;
  // The bytes libuv still has to write: the part the first attempt left.
  uv_buf_t uv_buf = uv_buf_init(nullptr, 0);
};

struct TCPSocketLibuv::ConnectRecord {
  std::unique_ptr<uv_connect_t> req;
  CompletionOnceCallback callback;
};

// Connections stay in the kernel's listen queue until an Accept asks for
// one, so the backlog bounds what a flood of clients can cost. The one
// exception is the connection libuv has already taken when it reports a new
// connection and no Accept waits: libuv holds that one (and stops watching
// the listener) until the next Accept takes it.
struct TCPSocketLibuv::AcceptRecord {
  // libuv holds a connection for the next uv_accept.
  bool connection_held = false;
  // A failed accept that no Accept was waiting for (a libuv status), given
  // to the next Accept; 0 when there is none.
  int failed_status = 0;
  std::unique_ptr<TCPSocket>* out_socket = nullptr;
  IPEndPoint* out_address = nullptr;
  CompletionOnceCallback callback;
};

TCPSocket::~TCPSocket() = default;

TCPSocket* TCPSocket::GetNewInstance() { return new TCPSocketLibuv(); }

TCPSocketLibuv::TCPSocketLibuv() = default;

TCPSocketLibuv::~TCPSocketLibuv() {
  if (read_callback_scope_) read_callback_scope_->destroyed = true;
  Close();
}

int TCPSocketLibuv::Open(AddressFamily family) {
  // Replacing a live handle would free memory that libuv still uses.
  if (handle_) return ERR_UNEXPECTED;
  internal::BlockSigPipeOnCurrentThread();
  auto handle = std::make_unique<uv_tcp_t>();
  int rv = uv_tcp_init(CurrentIOThread::Get().GetUVLoop(), handle.get());
  if (rv != 0) return MapUVErrorToNetError(rv);
  handle_ = std::move(handle);
  uv_handle_set_data(AsHandle(handle_.get()), this);
  return OK;
}

int TCPSocketLibuv::Bind(const IPEndPoint& address) {
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len)) {
    return ERR_ADDRESS_INVALID;
  }
  if (!handle_) return ERR_INVALID_HANDLE;
  return MapUVErrorToNetError(uv_tcp_bind(handle_.get(), storage.addr, 0));
}

int TCPSocketLibuv::Listen(int backlog) {
  if (!handle_) return ERR_INVALID_HANDLE;
  accept_record_ = std::make_unique<AcceptRecord>();
  return MapUVErrorToNetError(
      uv_listen(AsStream(handle_.get()), backlog, OnConnection));
}

int TCPSocketLibuv::Accept(std::unique_ptr<TCPSocket>* socket,
                           IPEndPoint* address,
                           CompletionOnceCallback callback) {
  if (!accept_record_ || !handle_) return ERR_UNEXPECTED;
  AcceptRecord* record = accept_record_.get();
  if (record->callback) return ERR_UNEXPECTED;
  int rv = AcceptOne(socket, address);
  if (rv != ERR_IO_PENDING) return rv;
  record->out_socket = socket;
  record->out_address = address;
  record->callback = std::move(callback);
  return ERR_IO_PENDING;
}

int TCPSocketLibuv::AcceptOne(std::unique_ptr<TCPSocket>* socket,
                              IPEndPoint* address) {
  AcceptRecord* record = accept_record_.get();
  if (record->failed_status != 0) {
    return MapUVErrorToNetError(std::exchange(record->failed_status, 0));
  }
  auto client = std::make_unique<uv_tcp_t>();
  int rv = MapUVErrorToNetError(uv_tcp_init(handle_->loop, client.get()));
  if (rv != OK) return rv;
  if (record->connection_held) {
    record->connection_held = false;
    rv = MapUVErrorToNetError(
        uv_accept(AsStream(handle_.get()), AsStream(client.get())));
  } else {
    rv = internal::AcceptWaitingConnection(handle_.get(), client.get());
  }
  if (rv == OK && address) {
    // A peer that reset before it was accepted has no address any more; its
    // connection is dropped rather than handed out without one.
    rv = GetPeerEndPoint(client.get(), address);
  }
  if (rv != OK) {
    CloseAcceptedHandle(std::move(client));
    return rv;
  }
  auto accepted = std::make_unique<TCPSocketLibuv>();
  accepted->AdoptConnectedUVSock(std::move(client));
  *socket = std::move(accepted);
  return OK;
}

int TCPSocketLibuv::Connect(const IPEndPoint& address,
                            CompletionOnceCallback callback) {
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len)) {
    return ERR_ADDRESS_INVALID;
  }
  if (!handle_) return ERR_INVALID_HANDLE;
  // libuv still owns the request of a pending connect.
  if (connect_record_ && connect_record_->req) return ERR_UNEXPECTED;

  connect_record_ = std::make_unique<ConnectRecord>();
  connect_record_->req = std::make_unique<uv_connect_t>();
  connect_record_->req->data = this;
  int rv = uv_tcp_connect(connect_record_->req.get(), handle_.get(),
                          storage.addr, OnConnect);
  if (rv != 0) {
    connect_record_.reset();
    return MapUVErrorToNetError(rv);
  }
  connect_record_->callback = std::move(callback);
  return ERR_IO_PENDING;
}

bool TCPSocketLibuv::IsConnected() const { return handle_ && connected_; }

bool TCPSocketLibuv::IsValid() const { return handle_ != nullptr; }

int TCPSocketLibuv::Read(std::shared_ptr<IOBuffer> buf, int len,
                         CompletionOnceCallback callback) {
  if (!IsConnected()) return ERR_SOCKET_NOT_CONNECTED;
  if (!read_record_) read_record_ = std::make_unique<ReadRecord>();
  // libuv refuses a second read, and taking over the record would lose the
  // pending read's callback.
  if (read_record_->callback) return ERR_UNEXPECTED;
  read_record_->buf = std::move(buf);
  read_record_->len = len;
  read_record_->bytes_placed = 0;
  read_record_->callback = std::move(callback);

  // Reading stays started after a read completes (see OnRead), so a reader
  // that reads again from its callback costs libuv no stop and restart.
  if (!reading_) {
    int rv = uv_read_start(AsStream(handle_.get()), OnAlloc, OnRead);
    if (rv != 0) {
      read_record_->Reset();
      return MapUVErrorToNetError(rv);
    }
    reading_ = true;
  }
  return ERR_IO_PENDING;
}

int TCPSocketLibuv::Write(std::shared_ptr<IOBuffer> buf, int len,
                          CompletionOnceCallback callback) {
  if (!IsConnected()) return ERR_SOCKET_NOT_CONNECTED;
  // libuv would take a negative length as a huge unsigned one and send
  // whatever memory follows the buffer.
  if (len < 0) return ERR_INVALID_ARGUMENT;
  if (!write_record_) write_record_ = std::make_unique<WriteRecord>();
  WriteRecord* record = write_record_.get();
  if (record->in_flight) return ERR_UNEXPECTED;

  CorkBurst(len);

  // Most writes fit into the kernel's buffer at once; only what does not
  // waits for libuv.
  int written = 0;
  if (len > 0) {
    uv_buf_t bytes = uv_buf_init(buf->data(), static_cast<unsigned int>(len));
    int rv = uv_try_write(AsStream(handle_.get()), &bytes, 1);
    if (rv >= 0) {
      written = rv;
    } else if (rv != UV_EAGAIN) {
      return MapUVErrorToNetError(rv);
    }
  }
  if (written == len) return len;

  if (!record->req) record->req = std::make_unique<uv_write_t>();
  record->req->data = this;
  record->uv_buf = uv_buf_init(buf->data() + written,
                               static_cast<unsigned int>(len - written));
  int rv = uv_write(record->req.get(), AsStream(handle_.get()), &record->uv_buf,
                    1, OnWrite);
  if (rv != 0) {
    record->Reset();
    return MapUVErrorToNetError(rv);
  }
  record->in_flight = true;
  record->buf = std::move(buf);
  record->len = len;
  record->callback = std::move(callback);
  return ERR_IO_PENDING;
}

void TCPSocketLibuv::CorkBurst(int len) {
  // From the second small write inside one read callback on, the kernel
  // holds the bytes back until the callback returns, so that the replies to
  // a burst of requests leave in a few segments rather than one each. A
  // large write fills segments by itself and goes out at once.
  if (read_callback_scope_) {
    ReadCallbackScope* scope = read_callback_scope_;
    if (len >= kCorkedWriteLimit) {
      if (scope->corked)
        scope->corked = !internal::SetCork(handle_.get(), false);
    } else if (!scope->corked && ++scope->writes > 1) {
      scope->corked = internal::SetCork(handle_.get(), true);
    }
    return;
  }

  // The same for a burst of writes made by tasks (a host sending a batch of
  // packets): the first small write goes out at once and posts a task that
  // ends the burst; the writes made before that task runs, by this task or
  // by the tasks already queued behind it, are held back until it runs. The
  // task is immediate, so the IO thread neither polls nor sleeps with bytes
  // held back. With TCP_NODELAY on, a burst otherwise leaves one segment per
  // write, and each costs the kernel a trip through the whole stack.
  if (len == 0) return;
  if (len >= kCorkedWriteLimit) {
    if (task_burst_corked_) {
      task_burst_corked_ = !internal::SetCork(handle_.get(), false);
    }
    return;
  }
  if (task_burst_corked_) return;
  if (task_burst_open_) {
    task_burst_corked_ = internal::SetCork(handle_.get(), true);
    return;
  }
  if (!ThreadTaskRunnerHandle::IsSet()) return;
  task_burst_open_ = ThreadTaskRunnerHandle::Get()->PostTask(
      LUMO_FROM_HERE, [weak = weak_factory_.GetWeakProxy()] {
        if (TCPSocketLibuv* socket = GetThisFromWeakProxy(weak)) {
          socket->EndTaskBurst();
        }
      });
}

void TCPSocketLibuv::EndTaskBurst() {
  task_burst_open_ = false;
  if (task_burst_corked_ && handle_) internal::SetCork(handle_.get(), false);
  task_burst_corked_ = false;
}

bool TCPSocketLibuv::SetKeepAlive(bool enable, unsigned int delay) {
  if (!handle_) return false;
  return internal::SetKeepAlive(handle_.get(), enable, delay) == 0;
}

bool TCPSocketLibuv::SetNoDelay(bool no_delay) {
  if (!handle_) return false;
  return uv_tcp_nodelay(handle_.get(), no_delay ? 1 : 0) == 0;
}

int TCPSocketLibuv::SetReceiveBufferSize(int size) {
  if (!handle_) return ERR_INVALID_HANDLE;
  return MapUVErrorToNetError(
      uv_recv_buffer_size(AsHandle(handle_.get()), &size));
}

int TCPSocketLibuv::SetSendBufferSize(int size) {
  if (!handle_) return ERR_INVALID_HANDLE;
  return MapUVErrorToNetError(
      uv_send_buffer_size(AsHandle(handle_.get()), &size));
}

int TCPSocketLibuv::GetSockName(IPEndPoint& address) const {
  if (!handle_) return ERR_SOCKET_NOT_CONNECTED;
  SockaddrStorage storage;
  int rv = uv_tcp_getsockname(handle_.get(), storage.addr, &storage.addr_len);
  if (rv != 0) return MapUVErrorToNetError(rv);
  if (!address.FromSockAddr(storage.addr, storage.addr_len)) {
    return ERR_ADDRESS_INVALID;
  }
  return OK;
}

int TCPSocketLibuv::GetPeerName(IPEndPoint& address) const {
  if (!handle_) return ERR_SOCKET_NOT_CONNECTED;
  SockaddrStorage storage;
  int rv = uv_tcp_getpeername(handle_.get(), storage.addr, &storage.addr_len);
  if (rv != 0) return MapUVErrorToNetError(rv);
  if (!address.FromSockAddr(storage.addr, storage.addr_len)) {
    return ERR_ADDRESS_INVALID;
  }
  return OK;
}

void TCPSocketLibuv::Close() {
  if (handle_ && !uv_is_closing(AsHandle(handle_.get()))) {
    // libuv completes the in-flight requests (cancelled) before it runs the
    // close callback; the record keeps their memory alive until then, and
    // the cleared `data` fields make those completions no-ops.
    auto record = std::make_unique<UVHandleRequestRecord>();
    if (write_record_ && write_record_->in_flight) {
      write_record_->req->data = nullptr;
      record->write_req = std::move(write_record_->req);
    }
    if (connect_record_ && connect_record_->req) {
      connect_record_->req->data = nullptr;
      record->connect_req = std::move(connect_record_->req);
    }
    CurrentIOThread::Get().SetHandleRequestRecord(AsHandle(handle_.get()),
                                                  std::move(record));
    uv_handle_set_data(AsHandle(handle_.get()), nullptr);
    uv_close(AsHandle(handle_.release()),
             UVHandleCloseCallbackDeleteWithRequestRecord);
  }
  // A pending connect's callback goes with its record.
  connect_record_.reset();
  connected_ = false;
  reading_ = false;
  // Closing sends what a cork held back. A burst task still queued finds
  // nothing to end (or ends the next connection's burst early).
  if (read_callback_scope_) read_callback_scope_->corked = false;
  task_burst_open_ = false;
  task_burst_corked_ = false;
  if (accept_record_) {
    // libuv closes a connection it held together with the listener.
    accept_record_->connection_held = false;
    accept_record_->failed_status = 0;
    accept_record_->out_socket = nullptr;
    accept_record_->out_address = nullptr;
    accept_record_->callback = nullptr;
  }
  if (read_record_) read_record_->Reset();
  if (write_record_) write_record_->Reset();
}

void TCPSocketLibuv::AdoptConnectedUVSock(std::unique_ptr<uv_tcp_t> handle) {
  internal::BlockSigPipeOnCurrentThread();
  handle_ = std::move(handle);
  uv_handle_set_data(AsHandle(handle_.get()), this);
  internal::SetNoSigPipe(handle_.get());
  connected_ = true;
}

// static
void TCPSocketLibuv::OnAlloc(uv_handle_t* handle, size_t suggested_size,
                             uv_buf_t* buf) {
  *buf = uv_buf_init(nullptr, 0);
  auto* socket = static_cast<TCPSocketLibuv*>(uv_handle_get_data(handle));
  if (!socket || !socket->read_record_) return;
  ReadRecord* record = socket->read_record_.get();
  // An empty buffer makes libuv report UV_ENOBUFS without reading: nothing
  // is taken from the kernel while no Read is pending.
  if (record->callback && record->bytes_placed < record->len) {
    *buf = uv_buf_init(record->buf->data() + record->bytes_placed,
                       record->len - record->bytes_placed);
  }
}

// static
void TCPSocketLibuv::OnRead(uv_stream_t* stream, ssize_t nread,
                            const uv_buf_t* buf) {
  auto* socket = static_cast<TCPSocketLibuv*>(
      uv_handle_get_data(reinterpret_cast<uv_handle_t*>(stream)));
  if (!socket) return;
  // Nothing this time (EAGAIN); libuv keeps reading.
  if (nread == 0) return;

  ReadRecord* record = socket->read_record_.get();
  if (!record->callback) {
    // Data came while no Read was pending (the empty buffer of OnAlloc made
    // this UV_ENOBUFS): stop until the next Read. Stopping only now, rather
    // than after every read, spares a reader that reads again from its
    // callback a stop and a restart of libuv's polling.
    uv_read_stop(stream);
    socket->reading_ = false;
    return;
  }
  CompletionOnceCallback callback = std::move(record->callback);
  int bytes_placed = record->bytes_placed;
  record->Reset();

  if (nread < 0) {
    uv_read_stop(stream);
    socket->reading_ = false;
    int result =
        nread == UV_EOF ? 0 : MapUVErrorToNetError(static_cast<int>(nread));
    // Last: the callback may read again or destroy the socket.
    RunCallback(std::move(callback), result);
    return;
  }
  int result = static_cast<int>(nread) + bytes_placed;
  // The callback may read again, write, or destroy the socket; the scope
  // tells afterwards whether the socket is still there and corked.
  ReadCallbackScope scope;
  socket->read_callback_scope_ = &scope;
  RunCallback(std::move(callback), result);
  if (scope.destroyed) return;
  socket->read_callback_scope_ = nullptr;
  if (scope.corked && socket->handle_) {
    internal::SetCork(socket->handle_.get(), false);
  }
}

// static
void TCPSocketLibuv::OnWrite(uv_write_t* req, int status) {
  auto* socket = static_cast<TCPSocketLibuv*>(req->data);
  if (!socket) return;
  WriteRecord* record = socket->write_record_.get();
  int result = status == 0 ? record->len : MapUVErrorToNetError(status);
  CompletionOnceCallback callback = std::move(record->callback);
  record->Reset();
  RunCallback(std::move(callback), result);
}

// static
void TCPSocketLibuv::OnConnect(uv_connect_t* req, int status) {
  auto* socket = static_cast<TCPSocketLibuv*>(req->data);
  if (!socket) return;
  CompletionOnceCallback callback =
      std::move(socket->connect_record_->callback);
  socket->connected_ = status == 0;
  socket->connect_record_.reset();
  if (status == 0) internal::SetNoSigPipe(socket->handle_.get());
  RunCallback(std::move(callback), MapUVErrorToNetError(status));
}

// static
void TCPSocketLibuv::OnConnection(uv_stream_t* server, int status) {
  auto* socket = static_cast<TCPSocketLibuv*>(
      uv_handle_get_data(reinterpret_cast<uv_handle_t*>(server)));
  if (!socket || !socket->accept_record_) return;
  AcceptRecord* record = socket->accept_record_.get();
  if (status >= 0) {
    // libuv has taken the connection from the kernel and holds it for
    // uv_accept; without an Accept waiting it stays held, and libuv takes no
    // further connection until then.
    record->connection_held = true;
    if (!record->callback) return;
  } else if (!record->callback) {
    record->failed_status = status;
    return;
  }

  int result = status >= 0
                   ? socket->AcceptOne(record->out_socket, record->out_address)
                   : MapUVErrorToNetError(status);
  record->out_socket = nullptr;
  record->out_address = nullptr;
  CompletionOnceCallback callback = std::move(record->callback);
  record->callback = nullptr;
  RunCallback(std::move(callback), result);
}

}  // namespace lumo
