#ifndef LUMO_NET_TESTING_READ_AHEAD_STREAM_SOCKET_H_
#define LUMO_NET_TESTING_READ_AHEAD_STREAM_SOCKET_H_

#include <memory>
#include <string>

#include "lumo/net/stream_socket.h"

namespace lumo {
namespace testing {

// A stream socket that reads ahead from the socket it wraps into its own
// buffer and serves later reads from there synchronously. With it, readers
// see reads that complete at once as well as reads that complete later.
// Same thread rules as the wrapped socket.
class ReadAheadStreamSocket : public StreamSocket {
 public:
  explicit ReadAheadStreamSocket(std::unique_ptr<StreamSocket> socket);
  ReadAheadStreamSocket(const ReadAheadStreamSocket&) = delete;
  ReadAheadStreamSocket& operator=(const ReadAheadStreamSocket&) = delete;
  ~ReadAheadStreamSocket() override;

  int Read(std::shared_ptr<IOBuffer> buf, int buf_len,
           CompletionOnceCallback callback) override;
  int Write(std::shared_ptr<IOBuffer> buf, int buf_len,
            CompletionOnceCallback callback) override;
  int SetReceiveBufferSize(int size) override;
  int SetSendBufferSize(int size) override;
  int Connect(CompletionOnceCallback callback) override;
  bool IsConnected() const override;
  void Disconnect() override;
  int GetPeerAddress(IPEndPoint* address) const override;
  int GetLocalAddress(IPEndPoint* address) const override;

  // Reads that were answered from the read-ahead buffer.
  int synchronous_reads() const { return synchronous_reads_; }

 private:
  int CopyOut(IOBuffer* buf, int buf_len);
  void OnReadAhead(int result);

  std::unique_ptr<StreamSocket> socket_;
  std::shared_ptr<IOBuffer> read_ahead_buf_;
  std::string buffered_;
  std::shared_ptr<IOBuffer> pending_buf_;
  int pending_len_ = 0;
  CompletionOnceCallback pending_callback_;
  int synchronous_reads_ = 0;
};

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_READ_AHEAD_STREAM_SOCKET_H_
