#include "lumo/net/udp_socket_libuv.h"

#include <utility>

#include "lumo/net/net_errors.h"
#include "lumo/net/sockaddr_storage.h"
#include "lumo/task/current_thread.h"
#include "lumo/task/uv_handle_request_record.h"

namespace lumo {

namespace {

// What libuv may write for a sender's address (a sockaddr_storage).
constexpr int kSenderAddressLength = 128;

uv_handle_t* AsHandle(uv_udp_t* udp) {
  return reinterpret_cast<uv_handle_t*>(udp);
}

int GetLocalEndPoint(const uv_udp_t* handle, IPEndPoint& address) {
  SockaddrStorage storage;
  int rv = uv_udp_getsockname(handle, storage.addr, &storage.addr_len);
  if (rv != 0) return MapUVErrorToNetError(rv);
  if (!address.FromSockAddr(storage.addr, storage.addr_len)) {
    return ERR_ADDRESS_INVALID;
  }
  return OK;
}

}  // namespace

UDPSocketLibuv::UDPSocketLibuv() = default;

UDPSocketLibuv::~UDPSocketLibuv() { Close(); }

int UDPSocketLibuv::Open(AddressFamily family) {
  // Replacing a live handle would free memory that libuv still uses.
  if (handle_) return ERR_UNEXPECTED;
  if (family != ADDRESS_FAMILY_UNSPECIFIED && family != ADDRESS_FAMILY_IPV4 &&
      family != ADDRESS_FAMILY_IPV6) {
    return ERR_INVALID_ARGUMENT;
  }
  auto handle = std::make_unique<uv_udp_t>();
  int rv = uv_udp_init(CurrentIOThread::Get().GetUVLoop(), handle.get());
  if (rv != 0) return MapUVErrorToNetError(rv);
  handle_ = std::move(handle);
  uv_handle_set_data(AsHandle(handle_.get()), this);
  family_ = family;
  return OK;
}

bool UDPSocketLibuv::IsValid() const { return handle_ != nullptr; }

int UDPSocketLibuv::Bind(const IPEndPoint& address) {
  if (!handle_) return ERR_INVALID_HANDLE;
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len) ||
      !IsOfOpenedFamily(address)) {
    return ERR_ADDRESS_INVALID;
  }
  int rv = uv_udp_bind(handle_.get(), storage.addr, 0);
  if (rv != 0) return MapUVErrorToNetError(rv);
  bound_ = true;
  family_ = GetAddressFamily(address.address());
  return OK;
}

int UDPSocketLibuv::Connect(const IPEndPoint& address) {
  if (!handle_) return ERR_INVALID_HANDLE;
  if (connected_) return ERR_SOCKET_IS_CONNECTED;
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len) ||
      !IsOfOpenedFamily(address)) {
    return ERR_ADDRESS_INVALID;
  }
  int rv = BindIfUnbound(GetAddressFamily(address.address()));
  if (rv != OK) return rv;
  rv = uv_udp_connect(handle_.get(), storage.addr);
  if (rv != 0) return MapUVErrorToNetError(rv);
  handle_connected_ = true;
  connected_ = true;
  connected_address_ = std::make_unique<IPEndPoint>(address);
  return OK;
}

int UDPSocketLibuv::GetPeerName(IPEndPoint& address) const {
  if (!handle_ || !connected_ || !connected_address_) {
    return ERR_SOCKET_NOT_CONNECTED;
  }
  address = *connected_address_;
  return OK;
}

int UDPSocketLibuv::GetSockName(IPEndPoint& address) const {
  if (!handle_) return ERR_SOCKET_NOT_CONNECTED;
  return GetLocalEndPoint(handle_.get(), address);
}

int UDPSocketLibuv::RecvFrom(std::shared_ptr<IOBuffer> buf, int len,
                             IPEndPoint* address,
                             CompletionOnceCallback callback) {
  if (!handle_) return ERR_INVALID_HANDLE;
  if (len < 0 || !buf) return ERR_INVALID_ARGUMENT;
  // Taking over the record would lose the pending receive's callback.
  if (recv_record_.callback) return ERR_UNEXPECTED;
  int rv = PrepareForIO(ADDRESS_FAMILY_IPV4);
  if (rv != OK) return rv;

  // A receive started from the callback of the previous one finds libuv
  // still receiving (see OnRecv), which saves a stop and a start per
  // datagram.
  if (!receiving_) {
    rv = uv_udp_recv_start(handle_.get(), OnAlloc, OnRecv);
    if (rv != 0) return MapUVErrorToNetError(rv);
    receiving_ = true;
  }
  recv_record_.buf = std::move(buf);
  recv_record_.len = len;
  recv_record_.address = address;
  recv_record_.callback = std::move(callback);
  return ERR_IO_PENDING;
}

int UDPSocketLibuv::Read(std::shared_ptr<IOBuffer> buf, int len,
                         CompletionOnceCallback callback) {
  return RecvFrom(std::move(buf), len, nullptr, std::move(callback));
}

int UDPSocketLibuv::SendTo(std::shared_ptr<IOBuffer> buf, int len,
                           const IPEndPoint& address,
                           CompletionOnceCallback callback) {
  if (!handle_) return ERR_INVALID_HANDLE;
  // libuv would take a negative length as a huge unsigned one and send
  // whatever memory follows the buffer.
  if (len < 0 || !buf) return ERR_INVALID_ARGUMENT;
  // Replacing the request of a pending send would free memory libuv uses.
  if (send_record_.req) return ERR_UNEXPECTED;
  SockaddrStorage storage;
  if (!address.ToSockAddr(storage.addr, &storage.addr_len) ||
      !IsOfOpenedFamily(address)) {
    return ERR_ADDRESS_INVALID;
  }
  int rv = PrepareForIO(GetAddressFamily(address.address()));
  if (rv != OK) return rv;
  // A connected socket sends without naming the destination: the system
  // refuses any other.
  const struct sockaddr* destination = storage.addr;
  if (connected_) {
    if (address != *connected_address_) return ERR_SOCKET_IS_CONNECTED;
    destination = nullptr;
  }

  SendRecord& record = send_record_;
  record.buf = std::move(buf);
  record.len = len;
  record.uv_buf = uv_buf_init(record.buf->data(), static_cast<unsigned>(len));
  record.req = std::make_unique<uv_udp_send_t>();
  record.req->data = this;
  rv = uv_udp_send(record.req.get(), handle_.get(), &record.uv_buf, 1,
                   destination, OnSend);
  if (rv != 0) {
    // libuv did not take the request: nothing will complete it.
    record.Reset();
    return MapUVErrorToNetError(rv);
  }
  record.callback = std::move(callback);
  return ERR_IO_PENDING;
}

int UDPSocketLibuv::Write(std::shared_ptr<IOBuffer> buf, int len,
                          CompletionOnceCallback callback) {
  if (!handle_) return ERR_INVALID_HANDLE;
  if (!connected_ || !connected_address_) return ERR_SOCKET_NOT_CONNECTED;
  return SendTo(std::move(buf), len, *connected_address_, std::move(callback));
}

int UDPSocketLibuv::SetReceiveBufferSize(int size) {
  if (!handle_) return ERR_INVALID_HANDLE;
  // libuv reads 0 as "tell me the size", and the system a negative size as
  // its largest.
  if (size <= 0) return ERR_INVALID_ARGUMENT;
  return MapUVErrorToNetError(
      uv_recv_buffer_size(AsHandle(handle_.get()), &size));
}

int UDPSocketLibuv::SetSendBufferSize(int size) {
  if (!handle_) return ERR_INVALID_HANDLE;
  if (size <= 0) return ERR_INVALID_ARGUMENT;
  return MapUVErrorToNetError(
      uv_send_buffer_size(AsHandle(handle_.get()), &size));
}

void UDPSocketLibuv::Close() {
  if (handle_ && !uv_is_closing(AsHandle(handle_.get()))) {
    uv_handle_t* handle = AsHandle(handle_.get());
    // libuv completes a send in flight (cancelled) before it runs the close
    // callback; the record keeps the request alive until then, and its
    // cleared `data` makes that completion a no-op.
    if (send_record_.req) {
      send_record_.req->data = nullptr;
      auto record = std::make_unique<UVHandleRequestRecord>();
      record->udp_send_req = std::move(send_record_.req);
      CurrentIOThread::Get().SetHandleRequestRecord(handle, std::move(record));
    }
    uv_handle_set_data(handle, nullptr);
    handle_.release();
    uv_close(handle, UVHandleCloseCallbackDeleteWithRequestRecord);
  }
  receiving_ = false;
  bound_ = false;
  handle_connected_ = false;
  recv_record_.Reset();
  recv_record_.callback = nullptr;
  send_record_.Reset();
  send_record_.callback = nullptr;
}

bool UDPSocketLibuv::IsOfOpenedFamily(const IPEndPoint& address) const {
  return family_ == ADDRESS_FAMILY_UNSPECIFIED ||
         GetAddressFamily(address.address()) == family_;
}

int UDPSocketLibuv::BindIfUnbound(AddressFamily family) {
  // Left alone, libuv would bind an IPv4 socket for a receive, and one of
  // the destination's family for a send or a connect, whatever the family
  // given to Open.
  if (bound_) return OK;
  if (family_ != ADDRESS_FAMILY_UNSPECIFIED) family = family_;
  const IPAddress any = family == ADDRESS_FAMILY_IPV6
                            ? IPAddress::IPv6AllZeros()
                            : IPAddress::IPv4AllZeros();
  return Bind(IPEndPoint(any, 0));
}

int UDPSocketLibuv::PrepareForIO(AddressFamily family) {
  int rv = BindIfUnbound(family);
  if (rv != OK) return rv;
  // A socket reopened after Close keeps its peer: the new handle is
  // connected to it before its first datagram either way.
  if (connected_ && !handle_connected_) {
    SockaddrStorage storage;
    if (!connected_address_->ToSockAddr(storage.addr, &storage.addr_len)) {
      return ERR_ADDRESS_INVALID;
    }
    rv = uv_udp_connect(handle_.get(), storage.addr);
    if (rv != 0) return MapUVErrorToNetError(rv);
    handle_connected_ = true;
  }
  return OK;
}

void UDPSocketLibuv::StopReceivingIfIdle() {
  if (!receiving_ || recv_record_.callback) return;
  receiving_ = false;
  // Stopping an open handle cannot fail.
  uv_udp_recv_stop(handle_.get());
}

// static
void UDPSocketLibuv::OnAlloc(uv_handle_t* handle, size_t /*suggested_size*/,
                             uv_buf_t* buf) {
  *buf = uv_buf_init(nullptr, 0);
  auto* socket = static_cast<UDPSocketLibuv*>(uv_handle_get_data(handle));
  if (!socket) return;
  const RecvRecord& record = socket->recv_record_;
  // With no memory libuv reports UV_ENOBUFS and leaves the datagram queued.
  if (record.buf && record.len > 0) {
    *buf = uv_buf_init(record.buf->data(), static_cast<unsigned>(record.len));
  }
}

// static
void UDPSocketLibuv::OnRecv(uv_udp_t* handle, ssize_t nread,
                            const uv_buf_t* /*buf*/,
                            const struct sockaddr* addr, unsigned flags) {
  auto* socket =
      static_cast<UDPSocketLibuv*>(uv_handle_get_data(AsHandle(handle)));
  if (!socket) return;
  // Nothing was there this time (EAGAIN); libuv keeps receiving.
  if (nread == 0 && addr == nullptr) return;
  RecvRecord& record = socket->recv_record_;
  if (!record.callback) {
    // libuv only receives while a receive is pending; should it deliver
    // anyway, the datagram is dropped rather than written anywhere.
    socket->StopReceivingIfIdle();
    return;
  }

  int result = nread >= 0 ? static_cast<int>(nread)
                          : MapUVErrorToNetError(static_cast<int>(nread));
  // The system cut a datagram longer than the buffer. Winsock reports the
  // cut as WSAEMSGSIZE, with a byte count that need not say so (0 under
  // Wine); libuv flags it as partial on both systems.
  if (nread >= 0 && (flags & UV_UDP_PARTIAL) != 0) result = ERR_MSG_TOO_BIG;
  if (addr != nullptr && (record.address != nullptr || socket->connected_)) {
    IPEndPoint sender;
    if (!sender.FromSockAddr(addr, kSenderAddressLength)) {
      result = ERR_ADDRESS_INVALID;
    } else if (socket->connected_ && sender != *socket->connected_address_) {
      // Queued before Connect: the system filters only what comes after.
      // The receive stays pending for the peer's next datagram.
      return;
    } else if (record.address != nullptr) {
      *record.address = sender;
    }
  }

  CompletionOnceCallback callback = std::move(record.callback);
  record.callback = nullptr;
  record.Reset();
  std::move(callback)(result);

  // The callback may have destroyed or closed the socket (the handle's data
  // is then null; its memory lives until its close callback, which runs
  // later), or started the next receive, in which case libuv goes on
  // receiving into the new buffer.
  socket = static_cast<UDPSocketLibuv*>(uv_handle_get_data(AsHandle(handle)));
  if (socket) socket->StopReceivingIfIdle();
}

// static
void UDPSocketLibuv::OnSend(uv_udp_send_t* req, int status) {
  auto* socket = static_cast<UDPSocketLibuv*>(req->data);
  if (!socket) return;
  SendRecord& record = socket->send_record_;
  int result = status == 0 ? record.len : MapUVErrorToNetError(status);
  CompletionOnceCallback callback = std::move(record.callback);
  record.callback = nullptr;
  record.Reset();
  // Last: the callback may send again or destroy the socket.
  if (callback) std::move(callback)(result);
}

}  // namespace lumo
