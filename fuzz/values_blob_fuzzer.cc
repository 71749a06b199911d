// Feeds arbitrary bytes to the blob reader. Every value it accepts must nest
// within the limit, write back and read back equal; nothing may read outside
// the input, leak or overflow the stack (deeply nested input is rejected),
// and a tree budget may only turn a read into a failure.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lumo/values/blob_value_serializer.h"
#include "lumo/values/value.h"

namespace {

int Depth(const lumo::Value& value) {
  int deepest = 0;
  if (value.is_dict()) {
    for (const auto& [key, child] : value.DictItems()) {
      deepest = std::max(deepest, Depth(child));
    }
    return deepest + 1;
  }
  if (value.is_list()) {
    for (const lumo::Value& child : value.GetList()) {
      deepest = std::max(deepest, Depth(child));
    }
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Under a small tree budget taken from the input, a read either fails or
  // gives what an unlimited read gives.
  if (size > 0) {
    lumo::BlobValueDeserializer tight({data + 1, size - 1});
    tight.set_max_tree_bytes(size_t{data[0]} * 64);
    lumo::BlobValueDeserializer ample({data + 1, size - 1});
    ample.set_max_tree_bytes(SIZE_MAX);
    std::unique_ptr<lumo::Value> limited = tight.Deserialize(nullptr, nullptr);
    std::unique_ptr<lumo::Value> whole = ample.Deserialize(nullptr, nullptr);
    if (limited && (!whole || *limited != *whole)) __builtin_trap();
  }

  lumo::BlobValueDeserializer deserializer({data, size});
  // Each success consumes at least one byte, so this ends.
  while (std::unique_ptr<lumo::Value> value =
             deserializer.Deserialize(nullptr, nullptr)) {
    if (Depth(*value) > lumo::BlobValueDeserializer::kMaxNestingDepth) {
      __builtin_trap();
    }
    std::vector<uint8_t> bytes;
    lumo::BlobValueSerializer serializer(bytes);
    if (!serializer.Serialize(*value)) __builtin_trap();
    lumo::BlobValueDeserializer again(bytes);
    std::unique_ptr<lumo::Value> copy = again.Deserialize(nullptr, nullptr);
    if (!copy || *copy != *value) __builtin_trap();
    if (again.Deserialize(nullptr, nullptr)) __builtin_trap();
    if (value->Clone() != *value) __builtin_trap();
  }
  return 0;
}
