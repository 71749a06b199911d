/*
 * Sits between a reader and a wrapped stream socket, asking the wrapped socket for up to 64 KiB
 * whatever size the reader wants. The surplus collects in buffered_, and later reads drain it
 * before the wrapped socket is asked again. A read that has to wait parks its buffer, length and
 * callback in the pending_ members, where OnReadAhead picks them up. There is one set of these, so
 * one read may be outstanding at a time. Writes, connects and the other calls pass straight
 * through.
 */
#include "lumo/net/testing/read_ahead_stream_socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lumo/net/net_errors.h"

namespace lumo {
namespace testing {

namespace {
constexpr int kReadAheadSize = 64 * 1024;
}  // namespace

ReadAheadStreamSocket::ReadAheadStreamSocket(
    std::unique_ptr<StreamSocket> socket)
    : socket_(std::move(socket)),
      read_ahead_buf_(std::make_shared<IOBuffer>(kReadAheadSize)) {}

ReadAheadStreamSocket::~ReadAheadStreamSocket() = default;

// Takes from the front of buffered_, so byte order holds. With 10 bytes buffered and buf_len 4, it
// returns 4 and leaves 6 for the next read.
int ReadAheadStreamSocket::CopyOut(IOBuffer* buf, int buf_len) {
  int n = std::min(buf_len, static_cast<int>(buffered_.size()));
  std::memcpy(buf->data(), buffered_.data(), n);
  buffered_.erase(0, n);
  return n;
}

int ReadAheadStreamSocket::Read(std::shared_ptr<IOBuffer> buf, int buf_len,
                                CompletionOnceCallback callback) {
  if (!buffered_.empty() && buf_len > 0) {
    ++synchronous_reads_;
    return CopyOut(buf.get(), buf_len);
  }
  int rv = socket_->Read(read_ahead_buf_, kReadAheadSize,
                         [this](int result) { OnReadAhead(result); });
  if (rv == ERR_IO_PENDING) {
    pending_buf_ = std::move(buf);
    pending_len_ = buf_len;
    pending_callback_ = std::move(callback);
    return ERR_IO_PENDING;
  }
  // End of stream (0) and errors reach the caller unchanged, with nothing buffered.
  if (rv <= 0) return rv;
  buffered_.append(read_ahead_buf_->data(), rv);
  return CopyOut(buf.get(), buf_len);
}

void ReadAheadStreamSocket::OnReadAhead(int result) {
  // The pending state is moved out before the callback runs, because the callback may call Read
  // again and fill the same members.
  std::shared_ptr<IOBuffer> buf = std::move(pending_buf_);
  CompletionOnceCallback callback = std::exchange(pending_callback_, nullptr);
  if (result > 0) {
    buffered_.append(read_ahead_buf_->data(), result);
    result = CopyOut(buf.get(), pending_len_);
  }
  std::move(callback)(result);
}

int ReadAheadStreamSocket::Write(std::shared_ptr<IOBuffer> buf, int buf_len,
                                 CompletionOnceCallback callback) {
  return socket_->Write(std::move(buf), buf_len, std::move(callback));
}

int ReadAheadStreamSocket::SetReceiveBufferSize(int size) {
  return socket_->SetReceiveBufferSize(size);
}

int ReadAheadStreamSocket::SetSendBufferSize(int size) {
  return socket_->SetSendBufferSize(size);
}

int ReadAheadStreamSocket::Connect(CompletionOnceCallback callback) {
  return socket_->Connect(std::move(callback));
}

bool ReadAheadStreamSocket::IsConnected() const {
  return socket_->IsConnected();
}

void ReadAheadStreamSocket::Disconnect() {
  socket_->Disconnect();
  pending_buf_.reset();
  pending_callback_ = nullptr;
}

int ReadAheadStreamSocket::GetPeerAddress(IPEndPoint* address) const {
  return socket_->GetPeerAddress(address);
}

int ReadAheadStreamSocket::GetLocalAddress(IPEndPoint* address) const {
  return socket_->GetLocalAddress(address);
}

}  // namespace testing
}  // namespace lumo
