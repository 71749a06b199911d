#include "lumo/values/blob_value_serializer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "absl/base/attributes.h"

namespace lumo {

namespace {

// Appends to the output vector through a write position of its own. The
// vector is grown in large steps (zero-filled once) and cut back to the
// written size by Sync() and on destruction, so that small writes cost a
// store instead of a resize each. A writer that hands the vector to others
// between its writes (Sync, Resume) grows it by exactly what it writes
// instead: a large step there would zero-fill the spare room again for
// every hand-over.
class BlobWriter {
 public:
  enum class Growth { kLargeSteps, kExact };

  BlobWriter(std::vector<uint8_t>* out, Growth growth)
      : out_(out), growth_(growth) {
    Resume();
  }
  BlobWriter(const BlobWriter&) = delete;
  BlobWriter& operator=(const BlobWriter&) = delete;
  ~BlobWriter() { Sync(); }

  // Makes the vector hold exactly what was written, for others to append.
  void Sync() { out_->resize(static_cast<size_t>(pos_ - out_->data())); }
  // Continues after what others appended since Sync().
  void Resume() {
    pos_ = out_->data() + out_->size();
    limit_ = pos_;
  }

  // The bytes in the vector so far, this writer's included.
  size_t written() const { return static_cast<size_t>(pos_ - out_->data()); }
  // Takes back everything after the first `size` bytes.
  void CutBackTo(size_t size) { pos_ = out_->data() + size; }

  // Writes the tag and the payload of a scalar, or the tag and count of a
  // container. False when a length or count does not fit its 32 bits.
  ABSL_ATTRIBUTE_ALWAYS_INLINE bool WriteHead(const Value& value) {
    const Value::Type type = value.type();
    switch (type) {
      case Value::Type::NONE:
        *Grab(1) = kTag(type);
        return true;
      case Value::Type::BOOLEAN: {
        uint8_t* p = Grab(2);
        p[0] = kTag(type);
        p[1] = value.GetBool() ? 1 : 0;
        return true;
      }
      case Value::Type::INTEGER:
        WriteTagAndNumber(type, value.GetInt());
        return true;
      case Value::Type::DOUBLE:
        WriteTagAndNumber(type, value.GetDouble());
        return true;
      case Value::Type::STRING: {
        const std::string& str = value.GetString();
        return WriteSpan(type, str.data(), str.size());
      }
      case Value::Type::BINARY: {
        const Value::BlobStorage& blob = value.GetBlob();
        return WriteSpan(type, blob.data(), blob.size());
      }
      case Value::Type::DICTIONARY:
        return WriteCount(type, value.DictSize());
      case Value::Type::LIST:
        return WriteCount(type, value.GetList().size());
    }
    return false;
  }

  // A dictionary key: its length and bytes.
  ABSL_ATTRIBUTE_ALWAYS_INLINE bool WriteKey(const std::string& key) {
    return WriteSpan(std::nullopt, key.data(), key.size());
  }

  // Writes a whole tree, children included, without virtual calls; `depth`
  // is the number of containers around `value`. A container nested deeper
  // than the reader accepts is refused before its bytes.
  bool WriteTree(const Value& value, int depth) {
    if (!IsContainer(value)) return WriteHead(value);
    if (depth >= BlobValueDeserializer::kMaxNestingDepth) return false;
    if (!WriteHead(value)) return false;
    // Scalar children are written here; only containers recurse.
    auto write_child = [this, depth](const Value& child) {
      return IsContainer(child) ? WriteTree(child, depth + 1)
                                : WriteHead(child);
    };
    if (value.is_dict()) {
      for (const auto& [key, child] : value.DictItems()) {
        if (!WriteKey(key) || !write_child(child)) return false;
      }
    } else {
      for (const Value& element : value.GetList()) {
        if (!write_child(element)) return false;
      }
    }
    return true;
  }

 private:
  static constexpr uint8_t kTag(Value::Type type) {
    return static_cast<uint8_t>(type);
  }

  static bool IsContainer(const Value& value) {
    return value.type() >= Value::Type::DICTIONARY;
  }

  ABSL_ATTRIBUTE_ALWAYS_INLINE uint8_t* Grab(size_t n) {
    if (static_cast<size_t>(limit_ - pos_) < n) Grow(n);
    uint8_t* p = pos_;
    pos_ += n;
    return p;
  }

  ABSL_ATTRIBUTE_NOINLINE void Grow(size_t n) {
    const size_t used = static_cast<size_t>(pos_ - out_->data());
    // Exact growth still costs amortized O(1) a byte: the vector's capacity
    // grows geometrically.
    out_->resize(growth_ == Growth::kExact
                     ? used + n
                     : std::max({used + n, out_->size() * 2, out_->capacity(),
                                 size_t{256}}));
    pos_ = out_->data() + used;
    limit_ = out_->data() + out_->size();
  }

  // Short keys and strings are copied without a call to memcpy.
  ABSL_ATTRIBUTE_ALWAYS_INLINE static void CopyBytes(uint8_t* to,
                                                     const void* from,
                                                     size_t n) {
    const auto* src = static_cast<const uint8_t*>(from);
    if (n >= 8 && n <= 16) {
      std::memcpy(to, src, 8);
      std::memcpy(to + n - 8, src + n - 8, 8);
    } else if (n >= 4 && n < 8) {
      std::memcpy(to, src, 4);
      std::memcpy(to + n - 4, src + n - 4, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i) to[i] = src[i];
    } else {
      std::memcpy(to, src, n);
    }
  }

  template <typename T>
  ABSL_ATTRIBUTE_ALWAYS_INLINE void WriteTagAndNumber(Value::Type type,
                                                      T value) {
    const T wire = internal::BlobByteOrder(value);
    uint8_t* p = Grab(1 + sizeof(T));
    p[0] = kTag(type);
    std::memcpy(p + 1, &wire, sizeof(T));
  }

  bool WriteCount(Value::Type type, size_t count) {
    if (count > std::numeric_limits<unsigned int>::max()) return false;
    WriteTagAndNumber(type, static_cast<unsigned int>(count));
    return true;
  }

  // An optional tag, the 32-bit length, the bytes.
  ABSL_ATTRIBUTE_ALWAYS_INLINE bool WriteSpan(std::optional<Value::Type> type,
                                              const void* data, size_t length) {
    if (length > std::numeric_limits<unsigned int>::max()) return false;
    const auto wire =
        internal::BlobByteOrder(static_cast<unsigned int>(length));
    const size_t tag_size = type ? 1 : 0;
    uint8_t* p = Grab(tag_size + sizeof(wire) + length);
    if (type) p[0] = kTag(*type);
    std::memcpy(p + tag_size, &wire, sizeof(wire));
    CopyBytes(p + tag_size + sizeof(wire), data, length);
    return true;
  }

  std::vector<uint8_t>* const out_;
  const Growth growth_;
  // The next byte to write and the end of the room the vector has.
  uint8_t* pos_;
  uint8_t* limit_;
};

// Where a read value goes: a new heap value, or the end of a list. Both
// build it in place from the arguments of a Value constructor. (Named types,
// not lambdas, so that the recursive reader has just these two forms.)
struct EmitToHeap {
  std::unique_ptr<Value>* out;
  template <typename... Args>
  void operator()(Args&&... args) const {
    *out = std::make_unique<Value>(std::forward<Args>(args)...);
  }
};

// Into a dictionary entry's NONE child, which needs no destruction first.
struct EmitToSlot {
  Value* slot;
  template <typename... Args>
  void operator()(Args&&... args) const {
    new (slot) Value(std::forward<Args>(args)...);
  }
};

struct EmitToList {
  Value::ListStorage* list;
  template <typename... Args>
  void operator()(Args&&... args) const {
    list->emplace_back(std::forward<Args>(args)...);
  }
};

// Reads values at a cursor that never passes `end`. Each value is handed to
// an `emit` callable as the arguments of a Value constructor, so that it is
// built in place: in a new heap value, or at the end of a list.
class BlobReader {
 public:
  BlobReader(const uint8_t* cursor, const uint8_t* end, size_t budget)
      : cursor_(cursor), end_(end), budget_(budget) {}

  const uint8_t* cursor() const { return cursor_; }

  // Takes `bytes` of tree from the budget; false when they are not left.
  bool Spend(size_t bytes) {
    if (bytes > budget_) return false;
    budget_ -= bytes;
    return true;
  }

  // Reads one value; `depth` is the number of containers around it. On
  // failure nothing is emitted and the cursor stays where reading stopped.

  template <typename Emit>
  bool Read(int depth, const Emit& emit) {
    if (cursor_ >= end_) return false;
    const uint8_t tag = *cursor_++;
    switch (static_cast<Value::Type>(tag)) {
      case Value::Type::NONE:
        emit();
        return true;
      case Value::Type::BOOLEAN:
        if (cursor_ >= end_) return false;
        emit(*cursor_++ != 0);
        return true;
      case Value::Type::INTEGER:
        return ReadNumber<int>(emit);
      case Value::Type::DOUBLE:
        return ReadNumber<double>(emit);
      case Value::Type::STRING: {
        const absl::Span<const char> bytes = ReadSpan<char>();
        if (!bytes.data() || !Spend(bytes.size())) return false;
        emit(std::string_view(bytes.data(), bytes.size()));
        return true;
      }
      case Value::Type::BINARY: {
        const absl::Span<const uint8_t> bytes = ReadSpan<uint8_t>();
        if (!bytes.data() || !Spend(bytes.size())) return false;
        emit(bytes);
        return true;
      }
      case Value::Type::DICTIONARY:
        return ReadDict(depth, emit);
      case Value::Type::LIST:
        return ReadList(depth, emit);
    }
    return false;  // a tag above 7
  }

 private:
  template <typename T, typename Emit>
  bool ReadNumber(const Emit& emit) {
    T number;
    if (!read_num_from_blob(cursor_, end_, number)) return false;
    cursor_ += sizeof(number);
    emit(number);
    return true;
  }

  // Room to set aside for a container that announces `count` children of
  // at least `min_size` bytes each. The count comes from the input, so it is
  // trusted only as far as the remaining bytes could hold that many
  // children, and never beyond kMaxReserve. A lying count therefore costs at
  // most kMaxReserve slots per open container (kMaxNestingDepth of them at
  // once); a larger container grows as it is filled.
  static constexpr size_t kMaxReserve = 64;
  size_t ReserveFor(unsigned count, size_t min_size) const {
    const size_t remaining = static_cast<size_t>(end_ - cursor_);
    if (count <= kMaxReserve && count * min_size <= remaining) return count;
    const size_t could_hold = remaining / min_size;
    return std::min<size_t>({count, could_hold, kMaxReserve});
  }

  // Up to four bytes of a key, the same for equal keys. (One fixed-size
  // load, or single bytes: a copy of a variable length into a word would
  // stall reading the word back.)
  static uint32_t KeyHead(absl::Span<const char> key) {
    const size_t n = key.size();
    if (n >= 4) {
      uint32_t head;
      std::memcpy(&head, key.data(), sizeof(head));
      return head;
    }
    if (n == 0) return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
    return bytes[0] | uint32_t{bytes[n / 2]} << 8 |
           uint32_t{bytes[n - 1]} << 16;
  }

  template <typename T>
  absl::Span<const T> ReadSpan() {
    const absl::Span<const T> bytes = read_span_from_blob<T>(cursor_, end_);
    if (bytes.data()) cursor_ += sizeof(unsigned int) + bytes.size();
    return bytes;
  }

  template <typename Emit>
  bool ReadDict(int depth, const Emit& emit) {
    if (depth >= BlobValueDeserializer::kMaxNestingDepth) return false;
    unsigned int count;
    if (!read_num_from_blob(cursor_, end_, count)) return false;
    cursor_ += sizeof(count);
    // A count larger than the data fails only when the data runs out.
    detail::DictRep dict;
    // An entry is at least a key length and a tag.
    dict.ReserveIn(ReserveFor(count, sizeof(unsigned int) + 1), &arena_);
    // An entry's slot (the room of a dictionary grows by doubling) and its
    // share of a key index, besides the key's bytes.
    constexpr size_t kEntrySize =
        2 * sizeof(detail::DictEntry) + 2 * (sizeof(std::string_view) + 9);
    // The first keys are told apart by length and first bytes, so that
    // only a likely repeat is searched for.
    uint64_t seen[detail::DictRep::kScanLimit];
    unsigned seen_count = 0;
    for (unsigned int i = 0; i < count; ++i) {
      const absl::Span<const char> key = ReadSpan<char>();
      if (!key.data() || !Spend(kEntrySize + key.size())) return false;
      bool maybe_present = true;
      if (seen_count < std::size(seen)) {
        const uint64_t signature = uint64_t{key.size()} << 32 | KeyHead(key);
        maybe_present =
            std::find(seen, seen + seen_count, signature) != seen + seen_count;
        seen[seen_count++] = signature;
      }
      // A key met twice keeps the later child: its slot is emptied and
      // read again.
      Value* slot = dict.SlotForRead(std::string_view(key.data(), key.size()),
                                     maybe_present);
      if (!Read(depth + 1, EmitToSlot{slot})) return false;
    }
    emit(std::move(dict));
    return true;
  }

  template <typename Emit>
  bool ReadList(int depth, const Emit& emit) {
    if (depth >= BlobValueDeserializer::kMaxNestingDepth) return false;
    unsigned int count;
    if (!read_num_from_blob(cursor_, end_, count)) return false;
    cursor_ += sizeof(count);
    Value::ListStorage list;
    for (unsigned int i = 0; i < count; ++i) {
      if (list.size() == list.capacity()) {
        // The list grows here, where the room is paid for: first as much as
        // the input could fill (an element is at least a tag), then double.
        const size_t room =
            list.empty() ? ReserveFor(count, 1) : 2 * list.capacity();
        if (!Spend((room - list.capacity()) * sizeof(Value))) return false;
        list.reserve(room);
      }
      if (!Read(depth + 1, EmitToList{&list})) return false;
    }
    emit(std::move(list));
    return true;
  }

  const uint8_t* cursor_;
  const uint8_t* const end_;
  size_t budget_;
  // Where the dictionaries of this read take their entries from.
  detail::DictArena arena_;
};

}  // namespace

BlobValueSerializer::BlobValueSerializer(std::vector<uint8_t>& output)
    : output_(&output) {}

BlobValueSerializer::~BlobValueSerializer() = default;

bool BlobValueSerializer::Serialize(const Value& root) {
  // This class's own children would come back to this very function, so
  // the tree is written in one go. A derived class may override Serialize:
  // then every child goes through the virtual slot.
  if (typeid(*this) == typeid(BlobValueSerializer)) {
    BlobWriter writer(output_, BlobWriter::Growth::kLargeSteps);
    const size_t start = writer.written();
    // A refused value leaves no partial encoding for the next value to be
    // read as a part of.
    if (writer.WriteTree(root, nesting_depth_)) return true;
    writer.CutBackTo(start);
    return false;
  }
  BlobWriter writer(output_, BlobWriter::Growth::kExact);
  const size_t start = writer.written();
  bool ok;
  if (!root.is_dict() && !root.is_list()) {
    ok = writer.WriteHead(root);
  } else if (nesting_depth_ >= BlobValueDeserializer::kMaxNestingDepth) {
    ok = false;
  } else {
    ok = writer.WriteHead(root);
    // The children come back through the virtual slot one level deeper.
    ++nesting_depth_;
    auto write_child = [this, &writer](const Value& child) {
      writer.Sync();
      const bool written = Serialize(child);
      writer.Resume();
      return written;
    };
    if (ok && root.is_dict()) {
      for (const auto& [key, child] : root.DictItems()) {
        if (!writer.WriteKey(key) || !write_child(child)) {
          ok = false;
          break;
        }
      }
    } else if (ok) {
      for (const Value& element : root.GetList()) {
        if (!write_child(element)) {
          ok = false;
          break;
        }
      }
    }
    --nesting_depth_;
  }
  // Every level takes back what it wrote, its children's bytes included.
  if (!ok) writer.CutBackTo(start);
  return ok;
}

void BlobValueSerializer::Reset() { output_->clear(); }

BlobValueDeserializer::BlobValueDeserializer(absl::Span<const uint8_t> input)
    : data_(input.data()),
      size_(static_cast<uint32_t>(std::min<size_t>(
          input.size(), std::numeric_limits<uint32_t>::max()))) {}

BlobValueDeserializer::~BlobValueDeserializer() = default;

std::unique_ptr<Value> BlobValueDeserializer::Deserialize(
    int* error_code, std::string* error_str) {
  if (!cursor_) cursor_ = data_;
  BlobReader reader(cursor_, data_ + size_, max_tree_bytes_);
  // The value is built in a holder of our own and handed out only whole.
  std::unique_ptr<Value> value;
  const bool ok =
      reader.Spend(sizeof(Value)) && reader.Read(0, EmitToHeap{&value});
  cursor_ = reader.cursor();
  if (!ok) return nullptr;
  return value;
}

void BlobValueDeserializer::Reset() { cursor_ = nullptr; }

}  // namespace lumo
