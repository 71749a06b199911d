// The blob format against msgpack-c++ and nlohmann::json's MessagePack on
// the same mixed trees of 10,000 and 100,000 nodes: writing, reading, the
// cost of a dotted-path lookup, and the cost of one small change (a merge, a
// removal and insertion) in dictionaries of 1,000 and 100,000 keys.
//
// msgpack is measured twice on each side: against its own dynamic tree
// (msgpack::object, zone-allocated and read-only), and packing from or
// converting into the same lumo::Value tree the blob format works on.
// nlohmann::json writes from and reads into its own mutable tree.
#define MSGPACK_NO_BOOST
#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "lumo/values/blob_value_serializer.h"
#include "lumo/values/value.h"

namespace lumo {
namespace {

using Type = Value::Type;

// Tree, BlobBytes, MsgpackBytes and JsonTree each hold one small and one large copy and compare
// their argument with kLargeTreeNodes alone. Another size passed to Arg would quietly get the
// small tree while TreeNodes reported the new number, so a third size needs a change in all four.
constexpr int kTreeNodes = 10000;
constexpr int kLargeTreeNodes = 100000;
constexpr std::string_view kLookupPath = "config.network.proxy.port";

// Counts the value itself plus everything below it; dictionary keys add nothing. An empty
// dictionary or list is therefore 1, and {"a": [5, 6]} is 4: the dictionary, the list and two
// integers.
int CountNodes(const Value& value) {
  int count = 1;
  if (value.is_dict()) {
    for (const auto& [key, child] : value.DictItems())
      count += CountNodes(child);
  } else if (value.is_list()) {
    for (const Value& child : value.GetList()) count += CountNodes(child);
  }
  return count;
}

// One record of 18 nodes: scalars of every type, a blob, a list of strings
// and a nested dictionary with a list of its own.
Value Record(int i) {
  // MakeTree advances by 18 per record, so the count here must stay exact: the record and its five
  // plain fields make 6, tags with three strings 4, and meta 8 (itself, created, updated, note,
  // flags with two integers, extra). Adding a field means changing the 18 in MakeTree too, or
  // CheckSameData fails on the node count.
  Value record(Type::DICTIONARY);
  record.SetIntKey("id", i);
  record.SetStringKey("name", absl::StrCat("user-", i * 7919));
  record.SetDoubleKey("score", i * 0.37);
  record.SetBoolKey("active", i % 3 == 0);
  std::vector<uint8_t> avatar(32);
  for (size_t b = 0; b < avatar.size(); ++b) avatar[b] = (i * 31 + b) & 0xFF;
  record.SetKey("avatar", Value(std::move(avatar)));
  Value tags(Type::LIST);
  tags.Append("inbox");
  tags.Append("starred");
  tags.Append(absl::StrCat("group-", i % 17));
  record.SetKey("tags", std::move(tags));
  Value* meta = record.SetKey("meta", Value(Type::DICTIONARY));
  meta->SetIntKey("created", 1600000000 + i);
  meta->SetIntKey("updated", 1700000000 + i);
  meta->SetStringKey("note", absl::StrCat("last message preview text #", i));
  Value flags(Type::LIST);
  flags.Append(i & 0xF);
  // For every i above 0 this is a negative integer, which sends the msgpack reader through its
  // NEGATIVE_INTEGER case as well as the positive one.
  flags.Append(-i);
  meta->SetKey("flags", std::move(flags));
  meta->SetKey("extra", Value());
  return record;
}

// A configuration section four dictionaries deep with `width` keys at every
// level, for the path lookups.
Value Config(int width) {
  auto fill = [width](Value* dict, const char* prefix) {
    // One key fewer than `width`, because the caller adds the last one itself: the next dictionary
    // down, or "port" at the bottom. Config(4) holds c0, c1, c2 and "network".
    for (int k = 0; k < width - 1; ++k) {
      dict->SetIntKey(absl::StrCat(prefix, k), k);
    }
  };
  Value config(Type::DICTIONARY);
  fill(&config, "c");
  Value* network = config.SetKey("network", Value(Type::DICTIONARY));
  fill(network, "n");
  Value* proxy = network->SetKey("proxy", Value(Type::DICTIONARY));
  fill(proxy, "p");
  proxy->SetIntKey("port", 1080);
  return config;
}

// The mixed tree of exactly `nodes` nodes: a config section, records, and
// padding entries.
Value MakeTree(int nodes_wanted) {
  Value root(Type::DICTIONARY);
  root.SetIntKey("version", 3);
  root.SetKey("config", Config(16));
  Value* items = root.SetKey("items", Value(Type::LIST));
  // Config(16) is 49 nodes: three dictionaries, 45 filler integers and the port. With the root,
  // "version" and the empty "items" list the count starts at 52.
  int nodes = CountNodes(root);
  // Adds records while a whole one still fits. For 10,000 nodes that is 552 records, 52 + 552 * 18
  // = 9,988, and one more would overshoot. The last use of `items` comes before the root gains
  // further keys below.
  for (int i = 0; nodes + 18 <= nodes_wanted; ++i, nodes += 18) {
    items->Append(Record(i));
  }
  // Fills the remainder one node at a time, 12 entries for either tree size, so that the total is
  // exact and item rates are computed from the true node count.
  for (int i = 0; nodes < nodes_wanted; ++i, ++nodes) {
    root.SetStringKey(absl::StrCat("pad", i), "x");
  }
  return root;
}

// Each benchmark's state.range(0) picks the tree.
const Value& Tree(int nodes = kTreeNodes) {
  // The first call builds both trees, whichever size it asks for. They are never deleted, so the
  // references handed out stay valid until the process ends and no time goes into tearing them
  // down at exit.
  static const Value* small = new Value(MakeTree(kTreeNodes));
  static const Value* large = new Value(MakeTree(kLargeTreeNodes));
  return nodes == kLargeTreeNodes ? *large : *small;
}

// ---- msgpack glue: the same tree as msgpack data.

template <typename Stream>
void PackValue(msgpack::packer<Stream>& pk, Stream& stream,
               const Value& value) {
  // Walks the tree depth first and writes each value as it meets it. `stream` must be the very
  // buffer that `pk` writes to, because the DOUBLE case bypasses the packer and its bytes have to
  // land in sequence with the rest.
  switch (value.type()) {
    case Type::NONE:
      pk.pack_nil();
      break;
    case Type::BOOLEAN:
      value.GetBool() ? pk.pack_true() : pk.pack_false();
      break;
    case Type::INTEGER:
      pk.pack_int(value.GetInt());
      break;
    case Type::DOUBLE: {
      // pack_double would write integral doubles as integers; write the
      // float 64 form it uses for every other double.
      const uint64_t bits = std::bit_cast<uint64_t>(value.GetDouble());
      // The type byte is followed by the eight bytes of the double, most significant first, as
      // MessagePack requires. 1.0 has the bits 0x3FF0000000000000 and becomes CB 3F F0 and six
      // zero bytes. The score of record 0 is 0.0; written as an integer it would come back as an
      // INTEGER value and no longer equal the original tree.
      char bytes[9] = {static_cast<char>(0xCB)};
      for (int i = 0; i < 8; ++i)
        bytes[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
      stream.write(bytes, sizeof(bytes));
      break;
    }
    case Type::STRING: {
      const std::string& s = value.GetString();
      pk.pack_str(static_cast<uint32_t>(s.size()));
      pk.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
      break;
    }
    case Type::BINARY: {
      const auto& b = value.GetBlob();
      pk.pack_bin(static_cast<uint32_t>(b.size()));
      pk.pack_bin_body(reinterpret_cast<const char*>(b.data()),
                       static_cast<uint32_t>(b.size()));
      break;
    }
    case Type::DICTIONARY:
      // The header promises a number of pairs, and a reader counts on exactly that many keys and
      // values following it. The loop must therefore write every entry, with the key before its
      // child; skipping one would shift everything after it.
      pk.pack_map(value.DictSize());
      for (const auto& [key, child] : value.DictItems()) {
        pk.pack_str(static_cast<uint32_t>(key.size()));
        pk.pack_str_body(key.data(), static_cast<uint32_t>(key.size()));
        PackValue(pk, stream, child);
      }
      break;
    case Type::LIST:
      // As with maps, the element count goes first and must match the number of values the loop
      // writes.
      pk.pack_array(value.ListSize());
      for (const Value& child : value.GetList()) PackValue(pk, stream, child);
      break;
  }
}

// Rebuilds a Value tree recursively from the unpacked objects. It expects the kind of data
// PackValue writes: map keys are strings, and integers fit in an int since they came from one.
Value FromMsgpack(const msgpack::object& o) {
  switch (o.type) {
    case msgpack::type::NIL:
      return Value();
    case msgpack::type::BOOLEAN:
      return Value(o.via.boolean);
    case msgpack::type::POSITIVE_INTEGER:
      // Value holds an int, so the 64-bit number is narrowed. The largest integers in the
      // benchmark trees are near 1,700,005,551, below the int limit of 2,147,483,647.
      return Value(static_cast<int>(o.via.u64));
    case msgpack::type::NEGATIVE_INTEGER:
      return Value(static_cast<int>(o.via.i64));
    // Both widths share a case because msgpack-c widens a float 32 into the same f64 member.
    // PackValue writes only float 64, but other writers can pick the shorter form for a double
    // that fits it.
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
      return Value(o.via.f64);
    case msgpack::type::STR:
      return Value(std::string_view(o.via.str.ptr, o.via.str.size));
    case msgpack::type::BIN:
      return Value(absl::Span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(o.via.bin.ptr), o.via.bin.size));
    case msgpack::type::ARRAY: {
      Value::ListStorage list;
      // The element count is known up front, so reserving avoids regrowing the list and moving its
      // elements while it fills.
      list.reserve(o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) {
        list.push_back(FromMsgpack(o.via.array.ptr[i]));
      }
      return Value(std::move(list));
    }
    case msgpack::type::MAP: {
      Value::DictStorage dict;
      dict.reserve(o.via.map.size);
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const msgpack::object_kv& kv = o.via.map.ptr[i];
        // If a key occurs twice, the later entry replaces the earlier one. The benchmark data has
        // no duplicates, as it comes from dictionaries.
        dict.insert_or_assign(
            std::string_view(kv.key.via.str.ptr, kv.key.via.str.size),
            std::make_unique<Value>(FromMsgpack(kv.val)));
      }
      return Value(std::move(dict));
    }
    // Types that Value has no counterpart for, such as extension types, become a null value
    // instead of an error.
    default:
      return Value();
  }
}

// The msgpack way to a nested entry: a linear scan of each map's keys.
const msgpack::object* MsgpackFindPath(const msgpack::object& root,
                                       std::string_view path) {
  const msgpack::object* current = &root;
  size_t start = 0;
  while (true) {
    // Each round takes one path segment. For "config.network.proxy.port" the dots are found at 6,
    // 14 and 20, so `start` goes 0, 7, 15, 21, and the last round finds no dot and takes the rest
    // of the string.
    const size_t dot = path.find('.', start);
    const std::string_view key =
        path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Reached when the path goes on but the value found is a scalar or a list: the lookup fails,
    // just as it does for a missing key.
    if (current->type != msgpack::type::MAP) return nullptr;
    const msgpack::object* next = nullptr;
    for (uint32_t i = 0; i < current->via.map.size; ++i) {
      const msgpack::object_kv& kv = current->via.map.ptr[i];
      if (kv.key.type == msgpack::type::STR &&
          std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == key) {
        next = &kv.val;
        // The first match ends the scan, so the cost of a level depends on where its key sits in
        // the map, up to the full width for a key at the end.
        break;
      }
    }
    // A missing key gives null here, and the last segment gives its value. The result points into
    // the unpacked tree, so it is good only while the object_handle that owns that tree lives.
    if (!next || dot == std::string_view::npos) return next;
    current = next;
    start = dot + 1;
  }
}

std::vector<uint8_t>* MakeBlobBytes(int nodes) {
  auto* out = new std::vector<uint8_t>;
  BlobValueSerializer serializer(*out);
  serializer.Serialize(Tree(nodes));
  return out;
}

// Built from Tree on first use and then kept for the whole run. CheckSameData asks for these bytes
// before the benchmarks start, so no timed loop pays for making them.
const std::vector<uint8_t>& BlobBytes(int nodes = kTreeNodes) {
  static const auto* small = MakeBlobBytes(kTreeNodes);
  static const auto* large = MakeBlobBytes(kLargeTreeNodes);
  return nodes == kLargeTreeNodes ? *large : *small;
}

msgpack::sbuffer* MakeMsgpackBytes(int nodes) {
  auto* out = new msgpack::sbuffer;
  msgpack::packer<msgpack::sbuffer> pk(out);
  PackValue(pk, *out, Tree(nodes));
  return out;
}

const msgpack::sbuffer& MsgpackBytes(int nodes = kTreeNodes) {
  static const auto* small = MakeMsgpackBytes(kTreeNodes);
  static const auto* large = MakeMsgpackBytes(kLargeTreeNodes);
  return nodes == kLargeTreeNodes ? *large : *small;
}

// The same tree as nlohmann::json, read from the msgpack bytes.
const nlohmann::json& JsonTree(int nodes = kTreeNodes) {
  // The json tree comes from the bytes PackValue wrote rather than from a separate builder, so its
  // contents follow from Record and MakeTree and cannot drift from the other two formats.
  static const auto* small = new nlohmann::json(nlohmann::json::from_msgpack(
      MsgpackBytes(kTreeNodes).data(),
      MsgpackBytes(kTreeNodes).data() + MsgpackBytes(kTreeNodes).size()));
  static const auto* large = new nlohmann::json(
      nlohmann::json::from_msgpack(MsgpackBytes(kLargeTreeNodes).data(),
                                   MsgpackBytes(kLargeTreeNodes).data() +
                                       MsgpackBytes(kLargeTreeNodes).size()));
  return nodes == kLargeTreeNodes ? *large : *small;
}

int TreeNodes(const benchmark::State& state) {
  return static_cast<int>(state.range(0));
}

// Call this after the timing loop: the iteration count is complete only then, and `bytes` is often
// the size of what the loop wrote. An item is one node, so 50 iterations over the 10,000-node tree
// count as 500,000 items.
void SetCounters(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * TreeNodes(state));
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}

// ---- Writing.

void BM_Serialize_LumoBlob(benchmark::State& state) {
  const Value& tree = Tree(TreeNodes(state));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();  // keeps the capacity, like sbuffer::clear below
    // The serializer is constructed inside the loop, so its setup is part of the measured cost, as
    // the packer's is in the msgpack benchmark that writes from a Value.
    BlobValueSerializer serializer(out);
    serializer.Serialize(tree);
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, out.size());
}
BENCHMARK(BM_Serialize_LumoBlob)->Arg(kTreeNodes)->Arg(kLargeTreeNodes);

// A serializer that overrides Serialize, so that every child comes back
// through the virtual slot.
class PassThroughSerializer : public BlobValueSerializer {
 public:
  using BlobValueSerializer::BlobValueSerializer;
  // Adds nothing but the detour. The difference between this benchmark and BM_Serialize_LumoBlob
  // on the same tree is the price a subclass pays for its override.
  bool Serialize(const Value& value) override {
    return BlobValueSerializer::Serialize(value);
  }
};

void BM_Serialize_LumoBlobThroughOverride(benchmark::State& state) {
  const Value& tree = Tree(TreeNodes(state));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    PassThroughSerializer serializer(out);
    serializer.Serialize(tree);
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, out.size());
}
BENCHMARK(BM_Serialize_LumoBlobThroughOverride)->Arg(kTreeNodes);

void BM_Serialize_MsgpackFromValue(benchmark::State& state) {
  const Value& tree = Tree(TreeNodes(state));
  msgpack::sbuffer out;
  for (auto _ : state) {
    out.clear();
    msgpack::packer<msgpack::sbuffer> pk(&out);
    PackValue(pk, out, tree);
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, out.size());
}
BENCHMARK(BM_Serialize_MsgpackFromValue)->Arg(kTreeNodes)->Arg(kLargeTreeNodes);

void BM_Serialize_MsgpackFromObject(benchmark::State& state) {
  const msgpack::sbuffer& bytes = MsgpackBytes(TreeNodes(state));
  // The handle owns the memory behind `object`, so it has to outlive the loop. Unpacking happens
  // before timing starts, and only the packing is measured.
  msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
  const msgpack::object& object = handle.get();
  msgpack::sbuffer out;
  for (auto _ : state) {
    out.clear();
    // This goes through msgpack's own pack_double, which shortens integral doubles, so wire_bytes
    // can come out a little below the figure of BM_Serialize_MsgpackFromValue.
    msgpack::pack(out, object);
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, out.size());
}
BENCHMARK(BM_Serialize_MsgpackFromObject)
    ->Arg(kTreeNodes)
    ->Arg(kLargeTreeNodes);

void BM_Serialize_NlohmannToMsgpack(benchmark::State& state) {
  const nlohmann::json& tree = JsonTree(TreeNodes(state));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // to_msgpack appends to the vector, so without this each iteration would add another copy of
    // the tree and both the buffer and the reported size would keep growing.
    out.clear();
    nlohmann::json::to_msgpack(tree, out);
    benchmark::DoNotOptimize(out.data());
  }
  SetCounters(state, out.size());
}
BENCHMARK(BM_Serialize_NlohmannToMsgpack)
    ->Arg(kTreeNodes)
    ->Arg(kLargeTreeNodes);

// ---- Reading (each iteration also frees what it built).

void BM_Deserialize_LumoBlob(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = BlobBytes(TreeNodes(state));
  for (auto _ : state) {
    BlobValueDeserializer deserializer(bytes);
    std::unique_ptr<Value> value = deserializer.Deserialize(nullptr, nullptr);
    benchmark::DoNotOptimize(value.get());
  }
  SetCounters(state, bytes.size());
}
BENCHMARK(BM_Deserialize_LumoBlob)->Arg(kTreeNodes)->Arg(kLargeTreeNodes);

void BM_Deserialize_MsgpackToObject(benchmark::State& state) {
  const msgpack::sbuffer& bytes = MsgpackBytes(TreeNodes(state));
  for (auto _ : state) {
    msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
    // The root of the tree is a dictionary, so the map member is the valid one to read here.
    benchmark::DoNotOptimize(handle.get().via.map.ptr);
  }
  SetCounters(state, bytes.size());
}
BENCHMARK(BM_Deserialize_MsgpackToObject)
    ->Arg(kTreeNodes)
    ->Arg(kLargeTreeNodes);

void BM_Deserialize_MsgpackToValue(benchmark::State& state) {
  const msgpack::sbuffer& bytes = MsgpackBytes(TreeNodes(state));
  for (auto _ : state) {
    msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
    // Includes both stages, msgpack's own tree and its conversion, and the freeing of both.
    // Subtracting BM_Deserialize_MsgpackToObject leaves roughly the cost of FromMsgpack.
    Value value = FromMsgpack(handle.get());
    benchmark::DoNotOptimize(&value);
  }
  SetCounters(state, bytes.size());
}
BENCHMARK(BM_Deserialize_MsgpackToValue)->Arg(kTreeNodes)->Arg(kLargeTreeNodes);

void BM_Deserialize_NlohmannFromMsgpack(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  // The input is written by nlohmann itself, not taken from MsgpackBytes, so the library reads its
  // own choice of number encodings. The reported byte count is that of this buffer.
  nlohmann::json::to_msgpack(JsonTree(TreeNodes(state)), bytes);
  for (auto _ : state) {
    nlohmann::json value = nlohmann::json::from_msgpack(bytes);
    benchmark::DoNotOptimize(&value);
  }
  SetCounters(state, bytes.size());
}
BENCHMARK(BM_Deserialize_NlohmannFromMsgpack)
    ->Arg(kTreeNodes)
    ->Arg(kLargeTreeNodes);

// ---- A floor for any reader into Value: the heap buffers that the tree's
// public storage types pin, without decoding or building anything else.

// A std::vector<Value> per list, a std::vector<uint8_t> per blob and a
// std::string per text past its inline room, in tree order: allocated all,
// then freed all, as a read and the tree's teardown do.
void CollectHeapBuffers(const Value& value, std::vector<size_t>* sizes) {
  switch (value.type()) {
    case Type::STRING:
      // Common 64-bit standard libraries such as libstdc++ keep up to 15 characters inside the
      // string object. A longer one needs a buffer with a byte for the terminator: the note of
      // record 0 has 28 characters and counts as 29 bytes.
      if (value.GetString().size() > 15) {
        sizes->push_back(value.GetString().size() + 1);
      }
      break;
    case Type::BINARY:
      if (!value.GetBlob().empty()) sizes->push_back(value.GetBlob().size());
      break;
    case Type::LIST:
      if (!value.ListEmpty())
        sizes->push_back(value.ListSize() * sizeof(Value));
      for (const Value& child : value.GetList())
        CollectHeapBuffers(child, sizes);
      break;
    case Type::DICTIONARY:
      // Memory for the dictionary's own table and entries is left out, so the result stays a
      // floor. A record yields four buffers: avatar, the tags list, the note and the flags list.
      for (const auto& [key, child] : value.DictItems()) {
        if (key.size() > 15) sizes->push_back(key.size() + 1);
        CollectHeapBuffers(child, sizes);
      }
      break;
    default:
      break;
  }
}

void BM_PinnedHeapBuffers_Lumo(benchmark::State& state) {
  std::vector<size_t> sizes;
  CollectHeapBuffers(Tree(TreeNodes(state)), &sizes);
  std::vector<void*> buffers(sizes.size());
  for (auto _ : state) {
    // Every buffer is live at once before the first is freed. Freeing each one straight away would
    // let the allocator hand back the same block and make the floor look far too cheap.
    for (size_t i = 0; i < sizes.size(); ++i) {
      buffers[i] = ::operator new(sizes[i]);
      benchmark::DoNotOptimize(buffers[i]);
    }
    for (void* buffer : buffers) ::operator delete(buffer);
  }
  // Uses the blob's size rather than the sum of `sizes`, so the byte rate can be set beside that
  // of BM_Deserialize_LumoBlob.
  SetCounters(state, BlobBytes(TreeNodes(state)).size());
}
BENCHMARK(BM_PinnedHeapBuffers_Lumo)->Arg(kTreeNodes)->Arg(kLargeTreeNodes);

// ---- Dotted-path lookup of an entry four dictionaries deep, with
// state.range(0) keys at every level.

Value ConfigRoot(int width) {
  Value root(Type::DICTIONARY);
  root.SetKey("config", Config(width));
  return root;
}

void BM_FindPath_Lumo(benchmark::State& state) {
  const Value tree = ConfigRoot(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::optional<int> port = tree.FindIntPath(kLookupPath);
    benchmark::DoNotOptimize(port);
  }
}
BENCHMARK(BM_FindPath_Lumo)->Arg(4)->Arg(16)->Arg(128);

void BM_FindPath_LumoChainedKeys(benchmark::State& state) {
  const Value tree = ConfigRoot(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The same lookup with the path already split, so the gap to BM_FindPath_Lumo shows what
    // handling the dotted string costs. A missing key turns `v` null and the remaining steps are
    // skipped.
    const Value* v = tree.FindKey("config");
    v = v ? v->FindKey("network") : nullptr;
    v = v ? v->FindKey("proxy") : nullptr;
    v = v ? v->FindKey("port") : nullptr;
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_FindPath_LumoChainedKeys)->Arg(4)->Arg(16)->Arg(128);

void BM_FindPath_MsgpackObject(benchmark::State& state) {
  const Value tree = ConfigRoot(static_cast<int>(state.range(0)));
  msgpack::sbuffer bytes;
  msgpack::packer<msgpack::sbuffer> pk(&bytes);
  PackValue(pk, bytes, tree);
  msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
  const msgpack::object& object = handle.get();
  // Looks the path up once before timing, since a failed lookup could stop early and report a
  // flattering time. After SkipWithError the loop below runs no iterations.
  if (!MsgpackFindPath(object, kLookupPath)) state.SkipWithError("no path");
  for (auto _ : state) {
    const msgpack::object* port = MsgpackFindPath(object, kLookupPath);
    benchmark::DoNotOptimize(port);
  }
}
BENCHMARK(BM_FindPath_MsgpackObject)->Arg(4)->Arg(16)->Arg(128);

// ---- One small change in a dictionary of state.range(0) keys: the cost of
// a call must not grow with the dictionary.

Value FlatDict(int keys) {
  Value dict(Type::DICTIONARY);
  for (int k = 0; k < keys; ++k) dict.SetIntKey(absl::StrCat("key", k), k);
  return dict;
}

// Merges a dictionary of one existing key, a different one each time.
void BM_MergeOneKey_Lumo(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  Value dict = FlatDict(keys);
  std::vector<Value> patches;
  for (int k = 0; k < 1000; ++k) {
    Value patch(Type::DICTIONARY);
    // Spreads the 1,000 patches evenly over the dictionary. With 100,000 keys the stride is 100,
    // so patch 7 is {"key700": -7}. Fewer than 1,000 keys would make the stride 0 and aim every
    // patch at "key0".
    patch.SetIntKey(absl::StrCat("key", k * (keys / 1000)), -k);
    patches.push_back(std::move(patch));
  }
  size_t next = 0;
  for (auto _ : state) {
    // Each patch key already exists, so the dictionary keeps its size however many iterations run.
    // The patches are built beforehand and reused once `next` wraps from 999 to 0.
    dict.MergeDictionary(&patches[next]);
    next = next + 1 == patches.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeOneKey_Lumo)->Arg(1000)->Arg(100000);

// A whole tree merged into an empty dictionary, against a plain copy of it.
void BM_MergeWholeTree_Lumo(benchmark::State& state) {
  const Value& tree = Tree(TreeNodes(state));
  for (auto _ : state) {
    Value into(Type::DICTIONARY);
    // The source is const and shared by other benchmarks, so the merge has to copy out of it,
    // which makes Clone in the next benchmark the fair yardstick.
    into.MergeDictionary(&tree);
    benchmark::DoNotOptimize(&into);
  }
  state.SetItemsProcessed(state.iterations() * TreeNodes(state));
}
BENCHMARK(BM_MergeWholeTree_Lumo)->Arg(kTreeNodes);

void BM_CloneWholeTree_Lumo(benchmark::State& state) {
  const Value& tree = Tree(TreeNodes(state));
  for (auto _ : state) {
    Value copy = tree.Clone();
    benchmark::DoNotOptimize(&copy);
  }
  state.SetItemsProcessed(state.iterations() * TreeNodes(state));
}
BENCHMARK(BM_CloneWholeTree_Lumo)->Arg(kTreeNodes);

// Removes an existing key and inserts it again, a different one each time.
void BM_RemoveAndInsert_Lumo(benchmark::State& state) {
  const int keys = static_cast<int>(state.range(0));
  Value dict = FlatDict(keys);
  std::vector<std::string> names;
  for (int k = 0; k < 1000; ++k) {
    // Names are prepared here so that the loop does not time string building. They use the same
    // stride as the merge benchmark and so need at least 1,000 keys as well.
    names.push_back(absl::StrCat("key", k * (keys / 1000)));
  }
  size_t next = 0;
  for (auto _ : state) {
    // Removing first is what makes the next line a true insertion instead of an overwrite, and the
    // pair leaves the key count unchanged. One item in the result stands for both operations.
    dict.RemoveKey(names[next]);
    dict.SetIntKey(names[next], 1);
    next = next + 1 == names.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoveAndInsert_Lumo)->Arg(1000)->Arg(100000);

// The same data must come out of both formats, or the race is meaningless.
bool CheckSameData(int nodes) {
  BlobValueDeserializer deserializer(BlobBytes(nodes));
  std::unique_ptr<Value> from_blob = deserializer.Deserialize(nullptr, nullptr);
  const msgpack::sbuffer& bytes = MsgpackBytes(nodes);
  msgpack::object_handle handle = msgpack::unpack(bytes.data(), bytes.size());
  const Value from_msgpack = FromMsgpack(handle.get());
  const msgpack::object* port = MsgpackFindPath(handle.get(), kLookupPath);
  std::vector<uint8_t> json_bytes;
  nlohmann::json::to_msgpack(JsonTree(nodes), json_bytes);
  // A json tree cannot be compared with a Value directly, so it is written as MessagePack and read
  // back through FromMsgpack.
  msgpack::object_handle json_handle = msgpack::unpack(
      reinterpret_cast<const char*>(json_bytes.data()), json_bytes.size());
  const Value from_json = FromMsgpack(json_handle.get());
  // The null tests stand before the dereferences they guard. An absent port also fails the last
  // comparison, because an empty optional never equals 1080. The node count is checked too, since
  // the items-per-second figures rest on it.
  return from_json == Tree(nodes) && from_blob && *from_blob == Tree(nodes) &&
         from_msgpack == Tree(nodes) && CountNodes(Tree(nodes)) == nodes &&
         port && port->via.u64 == 1080 &&
         Tree(nodes).FindIntPath(kLookupPath) == 1080;
}

}  // namespace
}  // namespace lumo

int main(int argc, char** argv) {
  // Besides stopping a pointless run, this builds the shared trees and byte buffers of both sizes
  // before anything is timed.
  if (!lumo::CheckSameData(lumo::kTreeNodes) ||
      !lumo::CheckSameData(lumo::kLargeTreeNodes)) {
    std::fprintf(stderr, "the formats disagree about the tree\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so whatever remains is a mistyped or unknown
  // argument and ends the program with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
