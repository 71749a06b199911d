#ifndef LUMO_NET_TESTING_HTTP_PROXY_TEST_UTIL_H_
#define LUMO_NET_TESTING_HTTP_PROXY_TEST_UTIL_H_

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/stream_socket.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo::testing {

// What WaitForIO gives when the operation did not finish in time.
inline constexpr int kIONotFinished = -999999;

// Runs `op` with a completion callback on the current thread (which runs an
// IO pump) and returns its result: at once when it did not go pending,
// otherwise after running the loop until the callback ran or `limit`
// passed.
inline int WaitForIO(const std::function<int(CompletionOnceCallback)>& op,
                     absl::Duration limit = absl::Seconds(30)) {
  auto result = std::make_shared<int>(kIONotFinished);
  RunLoop loop;
  auto quit = loop.QuitClosure();
  const int rv = op([result, quit](int r) {
    *result = r;
    quit();
  });
  if (rv != ERR_IO_PENDING) return rv;
  ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE, loop.QuitClosure(),
                                                 limit);
  loop.Run();
  return *result;
}

// Writes all of `data` to `socket`; OK or the failure.
inline int WriteAll(StreamSocket* socket, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const int n = static_cast<int>(data.size() - sent);
    auto buf = std::make_shared<IOBuffer>(n);
    std::memcpy(buf->data(), data.data() + sent, n);
    const int rv = WaitForIO([&](CompletionOnceCallback cb) {
      return socket->Write(buf, n, std::move(cb));
    });
    if (rv <= 0) return rv == 0 ? ERR_CONNECTION_CLOSED : rv;
    sent += rv;
  }
  return OK;
}

// Reads exactly `size` bytes from `socket` into `*data`; OK or the failure
// (ERR_CONNECTION_CLOSED at end of stream).
inline int ReadExactly(StreamSocket* socket, size_t size, std::string* data) {
  data->clear();
  while (data->size() < size) {
    const int n = static_cast<int>(size - data->size());
    auto buf = std::make_shared<IOBuffer>(n);
    const int rv = WaitForIO([&](CompletionOnceCallback cb) {
      return socket->Read(buf, n, std::move(cb));
    });
    if (rv <= 0) return rv == 0 ? ERR_CONNECTION_CLOSED : rv;
    data->append(buf->data(), rv);
  }
  return OK;
}

// A block of `size` bytes that is not a repetition of a short pattern.
inline std::string TestPayload(size_t size) {
  std::string data(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

// Sends a 200 KiB payload through `socket` (a tunnel to an echo server) and
// expects it back whole.
inline void ExpectEchoThrough(StreamSocket* socket) {
  ASSERT_NE(socket, nullptr);
  EXPECT_TRUE(socket->IsConnected());
  const std::string payload = TestPayload(200 * 1024);
  ASSERT_EQ(WriteAll(socket, payload), OK);
  std::string echoed;
  ASSERT_EQ(ReadExactly(socket, payload.size(), &echoed), OK);
  EXPECT_TRUE(echoed == payload);
}

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_HTTP_PROXY_TEST_UTIL_H_
