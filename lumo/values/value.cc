#include "lumo/values/value.h"

#include <algorithm>
#include <cmath>

#include "lumo/base/utf_string_conversions.h"
#include "lumo/values/value_serializer.h"

namespace lumo {

namespace {

double FiniteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

std::string Utf8FromUtf16(const char16_t* text) {
  std::string utf8;
  if (text) {
    WideToUTF8(text,
               static_cast<unsigned>(std::char_traits<char16_t>::length(text)),
               &utf8);
  }
  return utf8;
}

Value::DictStorage CloneDict(const Value::DictStorage& dict) {
  Value::DictStorage copy;
  copy.reserve(dict.size());
  for (const auto& [key, child] : dict) {
    copy.try_emplace(key, std::make_unique<Value>(child->Clone()));
  }
  return copy;
}

// Whether `target` is `tree` itself or a value anywhere below it. Walks
// with a stack of its own, so any depth is fine.
bool ContainsValue(const Value& tree, const Value* target) {
  std::vector<const Value*> pending = {&tree};
  while (!pending.empty()) {
    const Value* value = pending.back();
    pending.pop_back();
    if (value == target) return true;
    if (value->is_dict()) {
      for (const auto& [key, child] : value->DictItems()) {
        pending.push_back(&child);
      }
    } else if (value->is_list()) {
      for (const Value& element : value->GetList()) pending.push_back(&element);
    }
  }
  return false;
}

// Drops the single trailing "." that a path may carry; what is left is split
// at every "." (an empty rest is one empty key).
std::string_view TrimTrailingDot(std::string_view path) {
  if (!path.empty() && path.back() == '.') path.remove_suffix(1);
  return path;
}

}  // namespace

Value::Value(Type type) {
  switch (type) {
    case Type::NONE:
      break;
    case Type::BOOLEAN:
      data_.emplace<bool>(false);
      break;
    case Type::INTEGER:
      data_.emplace<int>(0);
      break;
    case Type::DOUBLE:
      data_.emplace<DoubleStorage>(0.0);
      break;
    case Type::STRING:
      data_.emplace<std::string>();
      break;
    case Type::BINARY:
      data_.emplace<BlobStorage>();
      break;
    case Type::DICTIONARY:
      data_.emplace<DictStorage>();
      break;
    case Type::LIST:
      data_.emplace<ListStorage>();
      break;
  }
}

Value::Value(double value)
    : data_(std::in_place_type<DoubleStorage>, FiniteOrZero(value)) {}

Value::Value(const char* value)
    : Value(value ? std::string_view(value) : std::string_view()) {}

Value::Value(std::string_view value)
    : data_(std::in_place_type<std::string>, value) {}

Value::Value(std::string&& value) noexcept
    : data_(std::in_place_type<std::string>, std::move(value)) {}

Value::Value(const char16_t* value) : Value(Utf8FromUtf16(value)) {}

Value::Value(const std::u16string& value) : Value(WideToUTF8(value)) {}

Value::Value(BlobStorage&& value) noexcept
    : data_(std::in_place_type<BlobStorage>, std::move(value)) {}

Value::Value(absl::Span<const uint8_t> value)
    : data_(std::in_place_type<BlobStorage>, value.begin(), value.end()) {}

Value::Value(const std::vector<char>& value)
    : data_(std::in_place_type<BlobStorage>, value.begin(), value.end()) {}

Value::Value(DictStorage&& value) noexcept
    : data_(std::in_place_type<DictStorage>, std::move(value)) {}

Value::Value(const DictStorage& value)
    : data_(std::in_place_type<DictStorage>, CloneDict(value)) {}

Value::Value(ListStorage&& value) noexcept
    : data_(std::in_place_type<ListStorage>, std::move(value)) {}

Value::Value(absl::Span<const Value> value)
    : data_(std::in_place_type<ListStorage>) {
  ListStorage& list = std::get<ListStorage>(data_);
  list.reserve(value.size());
  for (const Value& element : value) list.push_back(element.Clone());
}

// static
const char* Value::GetTypeName(Type type) {
  static constexpr const char* kNames[] = {
      "null",   "boolean", "integer",    "double",
      "string", "binary",  "dictionary", "list",
  };
  const auto index = static_cast<size_t>(type);
  return index < std::size(kNames) ? kNames[index] : kNames[0];
}

// static
std::unique_ptr<Value> Value::ToUniquePtrValue(Value value) {
  return std::make_unique<Value>(std::move(value));
}

// static
Value Value::FromUniquePtrValue(std::unique_ptr<Value> value) {
  return std::move(*value);
}

double Value::GetDouble() const {
  if (const auto* d = std::get_if<DoubleStorage>(&data_)) return *d;
  if (const int* i = std::get_if<int>(&data_)) return *i;
  return 0.0;
}

Value Value::Clone() const {
  switch (type()) {
    case Type::NONE:
      return Value();
    case Type::BOOLEAN:
      return Value(GetBool());
    case Type::INTEGER:
      return Value(GetInt());
    case Type::DOUBLE:
      return Value(GetDouble());
    case Type::STRING:
      return Value(std::string_view(GetString()));
    case Type::BINARY:
      return Value(BlobStorage(GetBlob()));
    case Type::DICTIONARY:
      return Value(dict());
    case Type::LIST:
      return Value(absl::MakeConstSpan(GetList()));
  }
  return Value();
}

// ---- Dictionary operations.

Value* Value::FindKey(std::string_view key) {
  DictStorage& d = dict();
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get();
}

const Value* Value::FindKey(std::string_view key) const {
  const DictStorage& d = dict();
  auto it = d.find(key);
  return it == d.end() ? nullptr : it->second.get();
}

Value* Value::FindKeyOfType(std::string_view key, Type type) {
  Value* child = FindKey(key);
  return child && child->type() == type ? child : nullptr;
}

const Value* Value::FindKeyOfType(std::string_view key, Type type) const {
  const Value* child = FindKey(key);
  return child && child->type() == type ? child : nullptr;
}

std::optional<bool> Value::FindBoolKey(std::string_view key) const {
  const Value* child = FindKeyOfType(key, Type::BOOLEAN);
  if (!child) return std::nullopt;
  return child->GetBool();
}

std::optional<int> Value::FindIntKey(std::string_view key) const {
  const Value* child = FindKeyOfType(key, Type::INTEGER);
  if (!child) return std::nullopt;
  return child->GetInt();
}

std::optional<double> Value::FindDoubleKey(std::string_view key) const {
  const Value* child = FindKey(key);
  if (!child || !(child->is_double() || child->is_int())) return std::nullopt;
  return child->GetDouble();
}

const std::string* Value::FindStringKey(std::string_view key) const {
  const Value* child = FindKeyOfType(key, Type::STRING);
  return child ? &child->GetString() : nullptr;
}

std::string* Value::FindStringKey(std::string_view key) {
  Value* child = FindKeyOfType(key, Type::STRING);
  return child ? &child->GetString() : nullptr;
}

const Value::BlobStorage* Value::FindBlobKey(std::string_view key) const {
  const Value* child = FindKeyOfType(key, Type::BINARY);
  return child ? &child->GetBlob() : nullptr;
}

const Value* Value::FindDictKey(std::string_view key) const {
  return FindKeyOfType(key, Type::DICTIONARY);
}

Value* Value::FindDictKey(std::string_view key) {
  return FindKeyOfType(key, Type::DICTIONARY);
}

const Value* Value::FindListKey(std::string_view key) const {
  return FindKeyOfType(key, Type::LIST);
}

Value* Value::FindListKey(std::string_view key) {
  return FindKeyOfType(key, Type::LIST);
}

Value* Value::SetKey(std::string_view key, Value&& value) {
  auto child = std::make_unique<Value>(std::move(value));
  Value* stored = child.get();
  dict().insert_or_assign(key, std::move(child));
  return stored;
}

Value* Value::SetKey(std::string&& key, Value&& value) {
  auto child = std::make_unique<Value>(std::move(value));
  Value* stored = child.get();
  dict().insert_or_assign(std::move(key), std::move(child));
  return stored;
}

Value* Value::SetKey(const char* key, Value&& value) {
  return SetKey(key ? std::string_view(key) : std::string_view(),
                std::move(value));
}

Value* Value::SetBoolKey(std::string_view key, bool value) {
  return SetKey(key, Value(value));
}

Value* Value::SetIntKey(std::string_view key, int value) {
  return SetKey(key, Value(value));
}

Value* Value::SetDoubleKey(std::string_view key, double value) {
  return SetKey(key, Value(value));
}

Value* Value::SetStringKey(std::string_view key, const char* value) {
  return SetKey(key, Value(value));
}

Value* Value::SetStringKey(std::string_view key, std::string_view value) {
  return SetKey(key, Value(value));
}

Value* Value::SetStringKey(std::string_view key, std::string&& value) {
  return SetKey(key, Value(std::move(value)));
}

Value* Value::SetStringKey(std::string_view key, const std::u16string& value) {
  return SetKey(key, Value(value));
}

bool Value::RemoveKey(std::string_view key) { return dict().erase(key) > 0; }

std::optional<Value> Value::ExtractKey(std::string_view key) {
  DictStorage& d = dict();
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  std::optional<Value> extracted(std::move(*it->second));
  d.erase(it);
  return extracted;
}

unsigned Value::DictSize() const {
  return static_cast<unsigned>(dict().size());
}

bool Value::DictEmpty() const { return dict().empty(); }

void Value::ClearDict() { dict().clear(); }

Value::DictStorage Value::TakeDict() { return std::exchange(dict(), {}); }

void Value::MergeDictionary(const Value* other) {
  if (!other) throw std::bad_variant_access();
  DictStorage& mine = dict();
  const DictStorage& theirs = other->dict();
  // Storing into this tree may destroy or rehash the very dictionary being
  // read when it lies inside this tree: then merge from a copy.
  if (other != this && ContainsValue(*this, other)) {
    const Value copy = other->Clone();
    MergeDictionary(&copy);
    return;
  }
  for (const auto& [key, child] : theirs) {
    if (child->is_dict()) {
      auto it = mine.find(key);
      if (it != mine.end() && it->second->is_dict()) {
        it->second->MergeDictionary(child.get());
        continue;
      }
    }
    SetKey(std::string_view(key), child->Clone());
  }
}

// ---- Path operations.

Value* Value::FindPath(std::string_view path) {
  return const_cast<Value*>(std::as_const(*this).FindPath(path));
}

const Value* Value::FindPath(std::string_view path) const {
  if (path.empty()) return this;
  path = TrimTrailingDot(path);
  const Value* current = this;
  const char* key = path.data();
  const char* const end = key + path.size();
  while (true) {
    const auto* dict = std::get_if<DictStorage>(&current->data_);
    if (!dict) return nullptr;
    // Keys are short: a plain scan beats a call to memchr.
    const char* dot = key;
    while (dot != end && *dot != '.') ++dot;
    const auto it = dict->find(std::string_view(key, dot - key));
    if (it == dict->end()) return nullptr;
    current = it->second.get();
    if (dot == end) return current;
    key = dot + 1;
  }
}

const Value* Value::FindPathOfType(std::string_view path, Type type) const {
  const Value* found = FindPath(path);
  return found && found->type() == type ? found : nullptr;
}

Value* Value::FindPathOfType(std::string_view path, Type type) {
  Value* found = FindPath(path);
  return found && found->type() == type ? found : nullptr;
}

std::optional<bool> Value::FindBoolPath(std::string_view path) const {
  const Value* found = FindPathOfType(path, Type::BOOLEAN);
  if (!found) return std::nullopt;
  return found->GetBool();
}

std::optional<int> Value::FindIntPath(std::string_view path) const {
  const Value* found = FindPathOfType(path, Type::INTEGER);
  if (!found) return std::nullopt;
  return found->GetInt();
}

std::optional<double> Value::FindDoublePath(std::string_view path) const {
  const Value* found = FindPath(path);
  if (!found || !(found->is_double() || found->is_int())) return std::nullopt;
  return found->GetDouble();
}

const std::string* Value::FindStringPath(std::string_view path) const {
  const Value* found = FindPathOfType(path, Type::STRING);
  return found ? &found->GetString() : nullptr;
}

std::string* Value::FindStringPath(std::string_view path) {
  Value* found = FindPathOfType(path, Type::STRING);
  return found ? &found->GetString() : nullptr;
}

const Value::BlobStorage* Value::FindBlobPath(std::string_view path) const {
  const Value* found = FindPathOfType(path, Type::BINARY);
  return found ? &found->GetBlob() : nullptr;
}

const Value* Value::FindDictPath(std::string_view path) const {
  return FindPathOfType(path, Type::DICTIONARY);
}

Value* Value::FindDictPath(std::string_view path) {
  return FindPathOfType(path, Type::DICTIONARY);
}

const Value* Value::FindListPath(std::string_view path) const {
  return FindPathOfType(path, Type::LIST);
}

Value* Value::FindListPath(std::string_view path) {
  return FindPathOfType(path, Type::LIST);
}

Value* Value::SetPath(std::string_view path, Value&& value) {
  path = TrimTrailingDot(path);
  Value* current = this;
  size_t start = 0;
  while (true) {
    if (!current->is_dict()) return nullptr;
    const size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      return current->SetKey(path.substr(start), std::move(value));
    }
    // Every step below a created dictionary creates one too, so nothing is
    // created when the walk later fails.
    DictStorage& d = current->dict();
    const std::string_view key = path.substr(start, dot - start);
    auto it = d.find(key);
    if (it == d.end()) {
      it = d.try_emplace(key, std::make_unique<Value>(Type::DICTIONARY)).first;
    }
    current = it->second.get();
    start = dot + 1;
  }
}

Value* Value::SetBoolPath(std::string_view path, bool value) {
  return SetPath(path, Value(value));
}

Value* Value::SetIntPath(std::string_view path, int value) {
  return SetPath(path, Value(value));
}

Value* Value::SetDoublePath(std::string_view path, double value) {
  return SetPath(path, Value(value));
}

Value* Value::SetStringPath(std::string_view path, const char* value) {
  return SetPath(path, Value(value));
}

Value* Value::SetStringPath(std::string_view path, std::string_view value) {
  return SetPath(path, Value(value));
}

Value* Value::SetStringPath(std::string_view path, std::string&& value) {
  return SetPath(path, Value(std::move(value)));
}

Value* Value::SetStringPath(std::string_view path,
                            const std::u16string& value) {
  return SetPath(path, Value(value));
}

std::optional<Value> Value::ExtractPath(std::string_view path) {
  if (path.empty() || !is_dict()) return std::nullopt;
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return ExtractKey(path);
  const std::string_view key = path.substr(0, dot);
  Value* child = FindKey(key);
  if (!child || !child->is_dict()) return std::nullopt;
  std::optional<Value> extracted = child->ExtractPath(path.substr(dot + 1));
  if (extracted && child->DictEmpty()) RemoveKey(key);
  return extracted;
}

bool Value::RemovePath(std::string_view path) {
  return ExtractPath(path).has_value();
}

// ---- List operations.

void Value::Append(Value&& value) { GetList().push_back(std::move(value)); }
void Value::Append(bool value) { GetList().emplace_back(value); }
void Value::Append(int value) { GetList().emplace_back(value); }
void Value::Append(double value) { GetList().emplace_back(value); }
void Value::Append(const char* value) { GetList().emplace_back(value); }
void Value::Append(std::string_view value) { GetList().emplace_back(value); }
void Value::Append(std::string&& value) {
  GetList().emplace_back(std::move(value));
}
void Value::Append(const char16_t* value) { GetList().emplace_back(value); }
void Value::Append(const std::u16string& value) {
  GetList().emplace_back(value);
}

Value::ListStorage::iterator Value::Insert(ListStorage::const_iterator position,
                                           Value&& value) {
  return GetList().insert(position, std::move(value));
}

bool Value::EraseListIter(ListStorage::const_iterator position) {
  ListStorage& list = GetList();
  if (position == list.cend()) return false;
  list.erase(position);
  return true;
}

unsigned Value::EraseListValue(const Value& value) {
  ListStorage& list = GetList();
  // The argument may be an element of this list: compare against a copy.
  const Value target = value.Clone();
  return static_cast<unsigned>(std::erase(list, target));
}

unsigned Value::ListSize() const {
  return static_cast<unsigned>(GetList().size());
}

bool Value::ListEmpty() const { return GetList().empty(); }

void Value::ClearList() { GetList().clear(); }

Value::ListStorage Value::TakeList() { return std::exchange(GetList(), {}); }

// ---- Serialization.

bool Value::Serialize(ValueSerializer* serializer) const {
  return serializer && serializer->Serialize(*this);
}

// static
std::unique_ptr<Value> Value::Deserialize(ValueDeserializer* deserializer) {
  if (!deserializer) return nullptr;
  return deserializer->Deserialize(nullptr, nullptr);
}

// ---- Comparison.

bool operator==(const Value& lhs, const Value& rhs) {
  if (lhs.type() != rhs.type()) return false;
  switch (lhs.type()) {
    case Value::Type::NONE:
      return true;
    case Value::Type::BOOLEAN:
      return lhs.GetBool() == rhs.GetBool();
    case Value::Type::INTEGER:
      return lhs.GetInt() == rhs.GetInt();
    case Value::Type::DOUBLE:
      return lhs.GetDouble() == rhs.GetDouble();
    case Value::Type::STRING:
      return lhs.GetString() == rhs.GetString();
    case Value::Type::BINARY:
      return lhs.GetBlob() == rhs.GetBlob();
    case Value::Type::DICTIONARY: {
      if (lhs.DictSize() != rhs.DictSize()) return false;
      for (const auto& [key, child] : lhs.DictItems()) {
        const Value* other = rhs.FindKey(key);
        if (!other || !(child == *other)) return false;
      }
      return true;
    }
    case Value::Type::LIST:
      return lhs.GetList() == rhs.GetList();
  }
  return false;
}

bool operator!=(const Value& lhs, const Value& rhs) { return !(lhs == rhs); }

bool operator<(const Value& lhs, const Value& rhs) {
  if (lhs.type() != rhs.type()) return lhs.type() < rhs.type();
  switch (lhs.type()) {
    case Value::Type::NONE:
      return false;
    case Value::Type::BOOLEAN:
      return lhs.GetBool() < rhs.GetBool();
    case Value::Type::INTEGER:
      return lhs.GetInt() < rhs.GetInt();
    case Value::Type::DOUBLE:
      return lhs.GetDouble() < rhs.GetDouble();
    case Value::Type::STRING:
      // std::string compares as unsigned bytes.
      return lhs.GetString() < rhs.GetString();
    case Value::Type::BINARY:
      return lhs.GetBlob() < rhs.GetBlob();
    case Value::Type::DICTIONARY: {
      auto l = lhs.DictItems();
      auto r = rhs.DictItems();
      return std::lexicographical_compare(l.begin(), l.end(), r.begin(),
                                          r.end(),
                                          [](const auto& a, const auto& b) {
                                            if (a.first != b.first)
                                              return a.first < b.first;
                                            return a.second < b.second;
                                          });
    }
    case Value::Type::LIST:
      return lhs.GetList() < rhs.GetList();
  }
  return false;
}

bool operator>(const Value& lhs, const Value& rhs) { return rhs < lhs; }
bool operator<=(const Value& lhs, const Value& rhs) { return !(rhs < lhs); }
bool operator>=(const Value& lhs, const Value& rhs) { return !(lhs < rhs); }

}  // namespace lumo
