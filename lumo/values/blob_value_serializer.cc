#include "lumo/values/blob_value_serializer.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

namespace lumo {

namespace {

constexpr uint8_t kTagBits(Value::Type type) {
  return static_cast<uint8_t>(type);
}

// Appends a tag and a fixed-size payload in one step.
template <typename T>
void WriteTagAndNumber(std::vector<uint8_t>& blob, Value::Type type, T value) {
  const T wire = internal::BlobByteOrder(value);
  const size_t size = blob.size();
  blob.resize(size + 1 + sizeof(T));
  uint8_t* p = blob.data() + size;
  p[0] = kTagBits(type);
  std::memcpy(p + 1, &wire, sizeof(T));
}

// Appends a tag, a 32-bit length and the bytes.
void WriteTagAndSpan(std::vector<uint8_t>& blob, Value::Type type,
                     const void* data, size_t length) {
  const auto wire = internal::BlobByteOrder(static_cast<unsigned int>(length));
  const size_t size = blob.size();
  blob.resize(size + 1 + sizeof(wire) + length);
  uint8_t* p = blob.data() + size;
  p[0] = kTagBits(type);
  std::memcpy(p + 1, &wire, sizeof(wire));
  if (length > 0) std::memcpy(p + 1 + sizeof(wire), data, length);
}

}  // namespace

BlobValueSerializer::BlobValueSerializer(std::vector<uint8_t>& output)
    : output_(&output) {}

BlobValueSerializer::~BlobValueSerializer() = default;

bool BlobValueSerializer::Serialize(const Value& root) {
  std::vector<uint8_t>& out = *output_;
  const Value::Type type = root.type();
  switch (type) {
    case Value::Type::NONE:
      out.push_back(kTagBits(type));
      return true;
    case Value::Type::BOOLEAN: {
      const uint8_t bytes[2] = {kTagBits(type),
                                static_cast<uint8_t>(root.GetBool() ? 1 : 0)};
      out.insert(out.end(), bytes, bytes + 2);
      return true;
    }
    case Value::Type::INTEGER:
      WriteTagAndNumber(out, type, root.GetInt());
      return true;
    case Value::Type::DOUBLE:
      WriteTagAndNumber(out, type, root.GetDouble());
      return true;
    case Value::Type::STRING: {
      const std::string& str = root.GetString();
      WriteTagAndSpan(out, type, str.data(), str.size());
      return true;
    }
    case Value::Type::BINARY: {
      const Value::BlobStorage& blob = root.GetBlob();
      WriteTagAndSpan(out, type, blob.data(), blob.size());
      return true;
    }
    case Value::Type::DICTIONARY:
      WriteTagAndNumber(out, type, root.DictSize());
      for (const auto& [key, child] : root.DictItems()) {
        write_span_to_blob(out, absl::Span<const char>(key.data(), key.size()));
        if (!Serialize(child)) return false;
      }
      return true;
    case Value::Type::LIST:
      WriteTagAndNumber(out, type, root.ListSize());
      for (const Value& element : root.GetList()) {
        if (!Serialize(element)) return false;
      }
      return true;
  }
  return false;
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
  // The value is built in a holder of our own and handed out only whole.
  auto value = std::make_unique<Value>();
  if (!ReadValue(value.get(), 0)) return nullptr;
  return value;
}

void BlobValueDeserializer::Reset() { cursor_ = nullptr; }

bool BlobValueDeserializer::ReadValue(Value* out, int depth) {
  const uint8_t* const end = data_ + size_;
  if (cursor_ >= end) return false;
  const uint8_t tag = *cursor_++;
  switch (static_cast<Value::Type>(tag)) {
    case Value::Type::NONE:
      *out = Value();
      return true;
    case Value::Type::BOOLEAN:
      if (cursor_ >= end) return false;
      *out = Value(*cursor_++ != 0);
      return true;
    case Value::Type::INTEGER: {
      int number;
      if (!read_num_from_blob(cursor_, end, number)) return false;
      cursor_ += sizeof(number);
      *out = Value(number);
      return true;
    }
    case Value::Type::DOUBLE: {
      double number;
      if (!read_num_from_blob(cursor_, end, number)) return false;
      cursor_ += sizeof(number);
      *out = Value(number);
      return true;
    }
    case Value::Type::STRING: {
      const absl::Span<const char> bytes =
          read_span_from_blob<char>(cursor_, end);
      if (!bytes.data()) return false;
      cursor_ += sizeof(unsigned int) + bytes.size();
      *out = Value(std::string(bytes.data(), bytes.size()));
      return true;
    }
    case Value::Type::BINARY: {
      const absl::Span<const uint8_t> bytes =
          read_span_from_blob<uint8_t>(cursor_, end);
      if (!bytes.data()) return false;
      cursor_ += sizeof(unsigned int) + bytes.size();
      *out = Value(Value::BlobStorage(bytes.begin(), bytes.end()));
      return true;
    }
    case Value::Type::DICTIONARY: {
      if (depth >= kMaxNestingDepth) return false;
      unsigned int count;
      if (!read_num_from_blob(cursor_, end, count)) return false;
      cursor_ += sizeof(count);
      // Nothing is reserved from `count`: it comes from the input, and a
      // count larger than the data fails only when the data runs out.
      Value::DictStorage dict;
      for (unsigned int i = 0; i < count; ++i) {
        const absl::Span<const char> key =
            read_span_from_blob<char>(cursor_, end);
        if (!key.data()) return false;
        cursor_ += sizeof(unsigned int) + key.size();
        auto child = std::make_unique<Value>();
        if (!ReadValue(child.get(), depth + 1)) return false;
        // A key met twice keeps the later child.
        dict.insert_or_assign(std::string_view(key.data(), key.size()),
                              std::move(child));
      }
      *out = Value(std::move(dict));
      return true;
    }
    case Value::Type::LIST: {
      if (depth >= kMaxNestingDepth) return false;
      unsigned int count;
      if (!read_num_from_blob(cursor_, end, count)) return false;
      cursor_ += sizeof(count);
      Value::ListStorage list;
      for (unsigned int i = 0; i < count; ++i) {
        list.emplace_back();
        if (!ReadValue(&list.back(), depth + 1)) return false;
      }
      *out = Value(std::move(list));
      return true;
    }
  }
  return false;
}

}  // namespace lumo
