// Links against an installed liblumo.so and uses a little of each subsystem:
// an IO thread with a listening socket, the blob format, MD5 and Base64.
#include <cstdio>
#include <string>
#include <vector>

#include "lumo/base/source_location.h"
#include "lumo/base/version.h"
#include "lumo/crypto/base64.h"
#include "lumo/crypto/md5.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/task/event.h"
#include "lumo/task/run_loop_thread.h"
#include "lumo/values/blob_value_serializer.h"
#include "lumo/values/value.h"

// Runs each subsystem in turn and returns 1 at the first failure, so the exit code tells a calling
// script whether the installed library works. The socket part runs on the IO thread and hands its
// port back through a local variable guarded by an event; the rest runs on the main thread and
// checks results against known values.
int main() {
  lumo::RunLoopThread io("consumer-io", lumo::EventPumpType::kIO);
  if (!io.Start()) return 1;
  lumo::Event done;
  int port = 0;
  io.GetTaskRunner()->PostTask(FROM_HERE, [&] {
    lumo::TCPServerSocket server;
    lumo::IPEndPoint local;
    if (server.ListenWithAddressAndPort("127.0.0.1", 0, 4) == lumo::OK &&
        server.GetLocalAddress(&local) == lumo::OK)
      port = local.port();
    // Signals on failure as well, or Wait would block forever. The wait also keeps `port` and
    // `done` alive for the task and orders the write of `port` before the read below, where 0
    // means that listening failed.
    done.Signal();
  });
  done.Wait();
  io.Stop();
  if (port == 0) {
    std::fprintf(stderr, "consumer: could not listen on loopback\n");
    return 1;
  }

  lumo::Value message(lumo::Value::Type::DICTIONARY);
  message.SetStringKey("text", "hello");
  std::vector<uint8_t> blob;
  lumo::BlobValueSerializer serializer(blob);
  if (!serializer.Serialize(message)) return 1;
  lumo::BlobValueDeserializer deserializer(blob);
  std::unique_ptr<lumo::Value> back =
      deserializer.Deserialize(nullptr, nullptr);
  if (!back || !(*back == message)) {
    std::fprintf(stderr, "consumer: blob round trip failed\n");
    return 1;
  }
  const std::string md5 = lumo::MD5String("abc");
  if (md5 != "900150983cd24fb0d6963f7d28e17f72") {
    std::fprintf(stderr, "consumer: MD5 gave %s\n", md5.c_str());
    return 1;
  }
  const uint8_t bytes[] = {'l', 'u', 'm', 'o'};
  // Four bytes make one full group of three, "bHVt", and one byte left over, "bw==", so the
  // padding is tested too.
  if (lumo::Base64Encode(bytes, 4) != "bHVtbw==") return 1;
  std::printf("consumer: lumo %s ok (listened on port %d)\n", lumo::Version(),
              port);
  return 0;
}
