#include "lumo/task/uv_handle_request_record.h"

#include <uv.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "gtest/gtest.h"
#include "lumo/task/current_thread.h"
#include "lumo/task/event_pump_io_libuv.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::ScopedTaskThread;

TEST(UVHandleRequestRecordManagerTest, KeepsFirstRecordAndPopsOnce) {
  UVHandleRequestRecordManager manager;
  uv_tcp_t handle_storage;
  auto* handle = reinterpret_cast<uv_handle_t*>(&handle_storage);
  EXPECT_EQ(manager.GetAndPopRequestRecord(handle), nullptr);

  auto first = std::make_unique<UVHandleRequestRecord>();
  first->write_req = std::make_unique<uv_write_t>();
  uv_write_t* first_write = first->write_req.get();
  manager.SetRequestRecord(handle, std::move(first));
  // The second record (and its request) is destroyed at once; ASan checks
  // that it is not leaked.
  auto second = std::make_unique<UVHandleRequestRecord>();
  second->connect_req = std::make_unique<uv_connect_t>();
  manager.SetRequestRecord(handle, std::move(second));
  EXPECT_EQ(manager.size(), 1u);

  std::unique_ptr<UVHandleRequestRecord> popped =
      manager.GetAndPopRequestRecord(handle);
  ASSERT_NE(popped, nullptr);
  EXPECT_EQ(popped->write_req.get(), first_write);
  EXPECT_EQ(popped->connect_req, nullptr);
  EXPECT_EQ(manager.GetAndPopRequestRecord(handle), nullptr);
}

// A TCP client with a connect and a write in flight, closed the way sockets
// close: requests moved into a record with their data cleared.
class InFlightClient {
 public:
  static int cancelled_callbacks;
  static int live_callbacks;

  explicit InFlightClient(uv_loop_t* loop) {
    uv_tcp_init(loop, &server_);
    sockaddr_in addr;
    uv_ip4_addr("127.0.0.1", 0, &addr);
    EXPECT_EQ(uv_tcp_bind(&server_, reinterpret_cast<sockaddr*>(&addr), 0), 0);
    EXPECT_EQ(uv_listen(reinterpret_cast<uv_stream_t*>(&server_), 4,
                        [](uv_stream_t*, int) {}),
              0);
    sockaddr_storage bound;
    int len = sizeof(bound);
    uv_tcp_getsockname(&server_, reinterpret_cast<sockaddr*>(&bound), &len);

    client_ = new uv_tcp_t;
    uv_tcp_init(loop, client_);
    client_->data = this;
    connect_ = std::make_unique<uv_connect_t>();
    connect_->data = this;
    EXPECT_EQ(uv_tcp_connect(connect_.get(), client_,
                             reinterpret_cast<sockaddr*>(&bound), &OnConnect),
              0);
#if defined(_WIN32)
    // libuv on Windows refuses a write on a stream that is still connecting
    // (UV_EPIPE): the connect finishes first, and only the write is in
    // flight when the handle closes.
    for (int i = 0; i < 1000 && live_callbacks == 0; ++i) {
      uv_run(loop, UV_RUN_NOWAIT);
      if (live_callbacks == 0) uv_sleep(1);
    }
    EXPECT_EQ(live_callbacks, 1);
#endif
    write_ = std::make_unique<uv_write_t>();
    write_->data = this;
    static char payload[] = "hello";
    uv_buf_t buf = uv_buf_init(payload, sizeof(payload));
    EXPECT_EQ(uv_write(write_.get(), reinterpret_cast<uv_stream_t*>(client_),
                       &buf, 1, &OnWrite),
              0);
  }

  // The listener stays open until CloseServer() or until the pump closes
  // it; the object must outlive either.
  void CloseServer() {
    uv_close(reinterpret_cast<uv_handle_t*>(&server_), nullptr);
  }

  uv_handle_t* CloseWithRecord() {
    auto* handle = reinterpret_cast<uv_handle_t*>(client_);
    EXPECT_FALSE(uv_is_closing(handle));
    auto record = std::make_unique<UVHandleRequestRecord>();
    connect_->data = nullptr;
    record->connect_req = std::move(connect_);
    write_->data = nullptr;
    record->write_req = std::move(write_);
    CurrentIOThread::Get().SetHandleRequestRecord(handle, std::move(record));
    handle->data = nullptr;
    uv_close(handle, &UVHandleCloseCallbackDeleteWithRequestRecord);
    client_ = nullptr;
    return handle;
  }

 private:
  static void OnConnect(uv_connect_t* req, int status) {
    if (req->data == nullptr) {
      ++cancelled_callbacks;
      return;
    }
    ++live_callbacks;
  }
  static void OnWrite(uv_write_t* req, int status) {
    if (req->data == nullptr) {
      ++cancelled_callbacks;
      return;
    }
    ++live_callbacks;
  }

  uv_tcp_t server_;
  uv_tcp_t* client_ = nullptr;
  std::unique_ptr<uv_connect_t> connect_;
  std::unique_ptr<uv_write_t> write_;
};

int InFlightClient::cancelled_callbacks = 0;
int InFlightClient::live_callbacks = 0;

// The requests in flight when the client closes, and the callbacks that ran
// before (see the constructor).
#if defined(_WIN32)
constexpr int kRequestsInFlight = 1;
constexpr int kCallbacksBeforeClose = 1;
#else
constexpr int kRequestsInFlight = 2;
constexpr int kCallbacksBeforeClose = 0;
#endif

EventPumpIOLibUV* CurrentPump() {
  return static_cast<EventPumpIOLibUV*>(
      CurrentIOThread::Get().GetUVLoop()->data);
}

TEST(UVHandleRequestRecordTest, ClosingWithRequestsInFlightFreesEachOnce) {
  InFlightClient::cancelled_callbacks = 0;
  InFlightClient::live_callbacks = 0;
  ScopedTaskThread thread(EventPumpType::kIO);
  InFlightClient client(CurrentIOThread::Get().GetUVLoop());
  uv_handle_t* closed = client.CloseWithRecord();
  client.CloseServer();
  // Let libuv finish the closes: the requests complete cancelled, then the
  // close callback pops the record and frees them and the handle.
  for (int i = 0;
       i < 100 && InFlightClient::cancelled_callbacks < kRequestsInFlight;
       ++i) {
    thread.RunFor(absl::Milliseconds(5));
  }
  thread.RunFor(absl::Milliseconds(5));
  EXPECT_EQ(InFlightClient::cancelled_callbacks, kRequestsInFlight);
  EXPECT_EQ(InFlightClient::live_callbacks, kCallbacksBeforeClose);
  EXPECT_EQ(CurrentPump()->GetAndPopRequestRecord(closed), nullptr);
}

TEST(UVHandleRequestRecordTest, PumpDestructionRunsPendingCloseCallbacks) {
  InFlightClient::cancelled_callbacks = 0;
  InFlightClient::live_callbacks = 0;
  {
    ScopedTaskThread thread(EventPumpType::kIO);
    InFlightClient client(CurrentIOThread::Get().GetUVLoop());
    client.CloseWithRecord();
    // No loop pass: the close is still pending when the pump dies. The
    // server handle is still open and gets closed without a callback.
    thread.Reset();
  }
  EXPECT_EQ(InFlightClient::cancelled_callbacks, kRequestsInFlight);
  EXPECT_EQ(InFlightClient::live_callbacks, kCallbacksBeforeClose);
}

TEST(UVHandleRequestRecordTest, CloseWithoutRecordReleasesOnlyTheHandle) {
  ScopedTaskThread thread(EventPumpType::kIO);
  auto* udp = new uv_udp_t;
  uv_udp_init(CurrentIOThread::Get().GetUVLoop(), udp);
  uv_close(reinterpret_cast<uv_handle_t*>(udp),
           &UVHandleCloseCallbackDeleteWithRequestRecord);
  auto* tcp = new uv_tcp_t;
  uv_tcp_init(CurrentIOThread::Get().GetUVLoop(), tcp);
  uv_close(reinterpret_cast<uv_handle_t*>(tcp), &UVHandleCloseCallbackDelete);
  auto* timer = static_cast<uv_timer_t*>(std::malloc(sizeof(uv_timer_t)));
  uv_timer_init(CurrentIOThread::Get().GetUVLoop(), timer);
  uv_close(reinterpret_cast<uv_handle_t*>(timer), &UVHandleCloseCallbackFree);
  thread.RunFor(absl::Milliseconds(20));
  // ASan reports any of the three that was not released (or released with
  // the wrong size).
}

TEST(UVHandleRequestRecordTest, OpenHandleIsClosedSilentlyWithThePump) {
  uv_tcp_t owned;  // memory stays with its owner
  bool callback_ran = false;
  {
    ScopedTaskThread thread(EventPumpType::kIO);
    uv_tcp_init(CurrentIOThread::Get().GetUVLoop(), &owned);
    owned.data = &callback_ran;
    thread.Reset();
  }
  EXPECT_TRUE(uv_is_closing(reinterpret_cast<uv_handle_t*>(&owned)));
  EXPECT_FALSE(callback_ran);
}

TEST(UVHandleRequestRecordTest, LoopWithoutPumpGetsNoCleanup) {
  uv_loop_t loop;
  ASSERT_EQ(uv_loop_init(&loop), 0);
  loop.data = nullptr;
  auto* tcp = new uv_tcp_t;
  uv_tcp_init(&loop, tcp);
  uv_close(reinterpret_cast<uv_handle_t*>(tcp),
           &UVHandleCloseCallbackDeleteWithRequestRecord);
  uv_run(&loop, UV_RUN_DEFAULT);
  EXPECT_EQ(uv_loop_close(&loop), 0);
  delete tcp;  // the callback left it alone
  UVHandleCloseCallbackDeleteWithRequestRecord(nullptr);
}

}  // namespace
}  // namespace lumo
