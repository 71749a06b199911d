// Links against an installed lumo.dll through its import library and uses a
// little of each subsystem the Windows build has: a named IO thread, the
// blob format, Windows' wide text, MD5 and Base64, and an exception thrown
// inside the DLL and caught here.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "lumo/base/source_location.h"
#include "lumo/base/utf_string_conversions.h"
#include "lumo/base/version.h"
#include "lumo/crypto/base64.h"
#include "lumo/crypto/md5.h"
#include "lumo/task/event.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/run_loop_thread.h"
#include "lumo/values/blob_value_serializer.h"
#include "lumo/values/value.h"

int main() {
  lumo::RunLoopThread io("consumer-io", lumo::EventPumpType::kIO);
  if (!io.Start()) return 1;
  lumo::Event done;
  std::string name;
  io.GetTaskRunner()->PostDelayedTask(
      FROM_HERE,
      [&] {
        const char* current = lumo::PlatformThread::GetCurrentName();
        name = current ? current : "";
        done.Signal();
      },
      absl::Milliseconds(5));
  done.Wait();
  io.Stop();
  if (name != "consumer-io") {
    std::fprintf(stderr, "consumer: thread name '%s'\n", name.c_str());
    return 1;
  }

  lumo::Value message(lumo::Value::Type::DICTIONARY);
  message.SetStringKey("text", std::wstring(L"h\u00e9llo"));
  std::vector<uint8_t> blob;
  lumo::BlobValueSerializer serializer(blob);
  if (!serializer.Serialize(message)) return 1;
  lumo::BlobValueDeserializer deserializer(blob);
  std::unique_ptr<lumo::Value> back =
      deserializer.Deserialize(nullptr, nullptr);
  if (!back || !(*back == message) ||
      back->FindKey("text")->GetString() != "h\xc3\xa9llo") {
    std::fprintf(stderr, "consumer: blob round trip failed\n");
    return 1;
  }
  // Append on a dictionary throws inside lumo.dll; the exception crosses
  // into this program.
  try {
    back->Append(1);
    std::fprintf(stderr, "consumer: Append on a dictionary did not throw\n");
    return 1;
  } catch (const std::bad_variant_access&) {
  }
  const std::string md5 = lumo::MD5String("abc");
  if (md5 != "900150983cd24fb0d6963f7d28e17f72") {
    std::fprintf(stderr, "consumer: MD5 gave %s\n", md5.c_str());
    return 1;
  }
  const uint8_t bytes[] = {'l', 'u', 'm', 'o'};
  if (lumo::Base64Encode(bytes, 4) != "bHVtbw==") return 1;
  std::printf("consumer: lumo %s ok on Windows\n", lumo::Version());
  return 0;
}
