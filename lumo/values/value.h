#ifndef LUMO_VALUES_VALUE_H_
#define LUMO_VALUES_VALUE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/types/span.h"
#include "lumo/base/export.h"
#include "lumo/values/dict_rep.h"

namespace lumo {

class Value;
class ValueSerializer;
class ValueDeserializer;

namespace detail {

class dict_iterator_proxy;
class const_dict_iterator_proxy;
class dict_iterator;
class const_dict_iterator;

}  // namespace detail

// A dynamic, tree-shaped value: null, boolean, 32-bit integer, double,
// string, binary blob, dictionary (string keys to owned values) or list.
//
// A Value owns everything below it. Dictionary children never move, so a
// pointer to a child stays valid while other keys are inserted or removed;
// list elements are held by value, so pointers into a list are invalidated
// when it grows or shrinks. Copies are explicit (Clone); moving leaves the
// source with its type and empty or unspecified contents.
//
// Typed accessors and the key and list operations throw
// std::bad_variant_access when the value has another type, and then change
// nothing. Path operations never throw for a type met on the way: they give
// null or no result. A double that is not finite is stored as 0.0.
//
// Dictionary iteration order is unspecified: not sorted, not promised to be
// insertion order, and it can differ between two dictionaries with the same
// entries. Lookups by std::string_view build no std::string.
//
// No internal locking: one writer at a time, and readers only while nobody
// writes.
class LUMO_EXPORT Value {
 public:
  // The number of each type is also its tag in the blob format.
  enum class Type : unsigned char {
    NONE = 0,
    BOOLEAN = 1,
    INTEGER = 2,
    DOUBLE = 3,
    STRING = 4,
    BINARY = 5,
    DICTIONARY = 6,
    LIST = 7,
  };

  // The 8 bytes of an IEEE double, kept as bytes so that the value's
  // alignment does not grow for doubles.
  class DoubleStorage {
   public:
    explicit DoubleStorage(double value) {
      std::memcpy(bytes_, &value, sizeof(bytes_));
    }
    operator double() const {
      double value;
      std::memcpy(&value, bytes_, sizeof(value));
      return value;
    }

   private:
    alignas(4) char bytes_[sizeof(double)];
  };

  using BlobStorage = std::vector<uint8_t>;
  // What dictionaries are handed in and out as (the constructors and
  // TakeDict); a Value keeps its entries its own way and converts.
  using DictStorage =
      absl::flat_hash_map<std::string, std::unique_ptr<Value>,
                          detail::DictKeyHash, detail::DictKeyEq>;
  using ListStorage = std::vector<Value>;

  // NONE.
  Value() noexcept = default;
  // The default of `type`: false, 0, 0.0, "", an empty blob, dictionary or
  // list. A number above LIST gives NONE.
  explicit Value(Type type);
  explicit Value(bool value) : data_(std::in_place_type<bool>, value) {}
  explicit Value(int value) : data_(std::in_place_type<int>, value) {}
  explicit Value(double value);
  // STRING. A null pointer is taken as the empty string.
  explicit Value(const char* value);
  explicit Value(std::string_view value);
  explicit Value(std::string&& value) noexcept;
  // STRING holding the UTF-8 form of UTF-16 text (ill-formed pieces become
  // U+FFFD). A null pointer is taken as the empty string.
  explicit Value(const char16_t* value);
  explicit Value(const std::u16string& value);
#if defined(_WIN32)
  // The same for Windows' wide text (wchar_t is a UTF-16 unit there).
  explicit Value(const wchar_t* value);
  explicit Value(const std::wstring& value);
#endif
  // BINARY; the span and char-vector forms copy the bytes.
  explicit Value(BlobStorage&& value) noexcept;
  explicit Value(absl::Span<const uint8_t> value);
  explicit Value(const std::vector<char>& value);
  // DICTIONARY; the const form deep-copies every child. The children move
  // into the new value (pointers to them do not carry over).
  explicit Value(DictStorage&& value);
  explicit Value(const DictStorage& value);
  // DICTIONARY holding `rep` (for the library's readers).
  explicit Value(detail::DictRep&& rep) noexcept
      : data_(std::in_place_type<detail::DictRep>, std::move(rep)) {}
  // LIST; the span form clones the elements.
  explicit Value(ListStorage&& value) noexcept;
  explicit Value(absl::Span<const Value> value);

  Value(Value&& other) noexcept = default;
  // `other` may lie inside this value: it is taken before the old contents
  // go.
  Value& operator=(Value&& other) noexcept {
    Value incoming(std::move(other));
    data_.swap(incoming.data_);
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // Any depth of nesting is torn down without deep recursion.
  ~Value() {
    if (type() >= Type::DICTIONARY) ReleaseChildren(0);
  }

  // "null", "boolean", "integer", "double", "string", "binary",
  // "dictionary" or "list" ("null" for a number above LIST).
  static const char* GetTypeName(Type type);

  // Moves `value` into a new heap value, and back out.
  static std::unique_ptr<Value> ToUniquePtrValue(Value value);
  static Value FromUniquePtrValue(std::unique_ptr<Value> value);

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_none() const { return type() == Type::NONE; }
  bool is_bool() const { return type() == Type::BOOLEAN; }
  bool is_int() const { return type() == Type::INTEGER; }
  bool is_double() const { return type() == Type::DOUBLE; }
  bool is_string() const { return type() == Type::STRING; }
  bool is_blob() const { return type() == Type::BINARY; }
  bool is_dict() const { return type() == Type::DICTIONARY; }
  bool is_list() const { return type() == Type::LIST; }

  // The stored alternative; std::bad_variant_access for another type.
  bool GetBool() const { return std::get<bool>(data_); }
  int GetInt() const { return std::get<int>(data_); }
  const std::string& GetString() const { return std::get<std::string>(data_); }
  std::string& GetString() { return std::get<std::string>(data_); }
  const BlobStorage& GetBlob() const { return std::get<BlobStorage>(data_); }
  const ListStorage& GetList() const { return std::get<ListStorage>(data_); }
  ListStorage& GetList() { return std::get<ListStorage>(data_); }
  // The double of a DOUBLE, the converted integer of an INTEGER, else 0.0.
  // Never throws.
  double GetDouble() const;

  // A deep copy.
  Value Clone() const;

  // ---- Dictionary operations. All throw std::bad_variant_access when this
  // is not a DICTIONARY.

  // The child under `key`, or null.
  Value* FindKey(std::string_view key);
  const Value* FindKey(std::string_view key) const;
  // The child under `key` when it has `type`, else null.
  Value* FindKeyOfType(std::string_view key, Type type);
  const Value* FindKeyOfType(std::string_view key, Type type) const;
  // Present only when the child has exactly that type.
  std::optional<bool> FindBoolKey(std::string_view key) const;
  std::optional<int> FindIntKey(std::string_view key) const;
  // Present for an INTEGER (converted) or DOUBLE child.
  std::optional<double> FindDoubleKey(std::string_view key) const;
  // Null unless the child has that type.
  const std::string* FindStringKey(std::string_view key) const;
  std::string* FindStringKey(std::string_view key);
  const BlobStorage* FindBlobKey(std::string_view key) const;
  const Value* FindDictKey(std::string_view key) const;
  Value* FindDictKey(std::string_view key);
  const Value* FindListKey(std::string_view key) const;
  Value* FindListKey(std::string_view key);

  // Inserts `value` under `key`, or replaces (and destroys) the child there.
  // Returns the stored child. A null `key` is the empty key.
  Value* SetKey(std::string_view key, Value&& value);
  Value* SetKey(std::string&& key, Value&& value);
  Value* SetKey(const char* key, Value&& value);
  Value* SetBoolKey(std::string_view key, bool value);
  Value* SetIntKey(std::string_view key, int value);
  Value* SetDoubleKey(std::string_view key, double value);
  Value* SetStringKey(std::string_view key, const char* value);
  Value* SetStringKey(std::string_view key, std::string_view value);
  Value* SetStringKey(std::string_view key, std::string&& value);
  Value* SetStringKey(std::string_view key, const std::u16string& value);
#if defined(_WIN32)
  Value* SetStringKey(std::string_view key, const std::wstring& value);
#endif

  // True when `key` existed and was removed.
  bool RemoveKey(std::string_view key);
  // The removed child, or nothing when `key` did not exist.
  std::optional<Value> ExtractKey(std::string_view key);

  unsigned DictSize() const;
  bool DictEmpty() const;
  void ClearDict();
  // An iteration range over (key, child) pairs.
  detail::dict_iterator_proxy DictItems();
  detail::const_dict_iterator_proxy DictItems() const;
  // Moves all entries out; this stays an empty DICTIONARY.
  DictStorage TakeDict();
  // Merges the dictionary `other` into this one: a dictionary child of
  // `other` whose key holds a dictionary here is merged into it recursively;
  // every other child of `other` is cloned over whatever is under its key.
  // `other` may lie inside this tree or hold it: the result is always that
  // of merging a copy of `other` taken before the call. The cost follows the
  // size of `other`, not of this dictionary. Throws std::bad_variant_access
  // unless both are dictionaries (a null `other` is not one).
  void MergeDictionary(const Value* other);

  // ---- Path operations. A path is split at every "." into keys (no
  // escaping; empty keys allowed); a single trailing "." adds no key. They
  // never throw for a non-dictionary on the way.

  // The value at `path`; the empty path is this value. Null when a step is
  // not a dictionary or lacks the key.
  Value* FindPath(std::string_view path);
  const Value* FindPath(std::string_view path) const;
  const Value* FindPathOfType(std::string_view path, Type type) const;
  Value* FindPathOfType(std::string_view path, Type type);
  std::optional<bool> FindBoolPath(std::string_view path) const;
  std::optional<int> FindIntPath(std::string_view path) const;
  std::optional<double> FindDoublePath(std::string_view path) const;
  const std::string* FindStringPath(std::string_view path) const;
  std::string* FindStringPath(std::string_view path);
  const BlobStorage* FindBlobPath(std::string_view path) const;
  const Value* FindDictPath(std::string_view path) const;
  Value* FindDictPath(std::string_view path);
  const Value* FindListPath(std::string_view path) const;
  Value* FindListPath(std::string_view path);

  // Stores `value` at `path`, creating missing intermediate dictionaries,
  // and returns the stored child. The empty path is the empty key of this
  // value. Returns null and stores nothing when this value or a value on the
  // way is not a dictionary.
  Value* SetPath(std::string_view path, Value&& value);
  Value* SetBoolPath(std::string_view path, bool value);
  Value* SetIntPath(std::string_view path, int value);
  Value* SetDoublePath(std::string_view path, double value);
  Value* SetStringPath(std::string_view path, const char* value);
  Value* SetStringPath(std::string_view path, std::string_view value);
  Value* SetStringPath(std::string_view path, std::string&& value);
  Value* SetStringPath(std::string_view path, const std::u16string& value);
#if defined(_WIN32)
  Value* SetStringPath(std::string_view path, const std::wstring& value);
#endif

  // Removes the value at `path` and every dictionary on the way that the
  // removal left empty. Nothing for the empty path, a path ending in ".", a
  // value that is not a dictionary, or a missing entry.
  std::optional<Value> ExtractPath(std::string_view path);
  // ExtractPath that reports only whether something was removed.
  bool RemovePath(std::string_view path);

  // ---- List operations. All throw std::bad_variant_access when this is not
  // a LIST.

  void Append(Value&& value);
  void Append(bool value);
  void Append(int value);
  void Append(double value);
  void Append(const char* value);
  void Append(std::string_view value);
  void Append(std::string&& value);
  void Append(const char16_t* value);
  void Append(const std::u16string& value);
#if defined(_WIN32)
  void Append(const wchar_t* value);
  void Append(const std::wstring& value);
#endif
  // Inserts before `position`; returns the inserted element's iterator.
  ListStorage::iterator Insert(ListStorage::const_iterator position,
                               Value&& value);
  // False for the end iterator; otherwise removes that element.
  bool EraseListIter(ListStorage::const_iterator position);
  // Removes every element equal to `value`, keeping the order of the rest.
  // Returns the number removed.
  unsigned EraseListValue(const Value& value);
  unsigned ListSize() const;
  bool ListEmpty() const;
  void ClearList();
  // Moves the elements out; this stays an empty LIST.
  ListStorage TakeList();

  // ---- Serialization.

  // False for a null serializer, otherwise the serializer's result.
  bool Serialize(ValueSerializer* serializer) const;
  // Null for a null deserializer, otherwise the deserializer's result.
  static std::unique_ptr<Value> Deserialize(ValueDeserializer* deserializer);

 private:
  friend class detail::DictRep;

  // Destroys the children of this container, `depth` levels below the value
  // whose destructor started; past a fixed depth it goes on with a stack of
  // its own instead of recursing.
  void ReleaseChildren(int depth) noexcept;
  void ReleaseChildrenWithStack() noexcept;
  // A leaf's copy, or an empty container of this container's type.
  Value CloneShallow() const;

  detail::DictRep& dict() { return std::get<detail::DictRep>(data_); }
  const detail::DictRep& dict() const {
    return std::get<detail::DictRep>(data_);
  }

  std::variant<std::monostate, bool, int, DoubleStorage, std::string,
               BlobStorage, detail::DictRep, ListStorage>
      data_;
};

// Values of different types are unequal; equality never converts between
// INTEGER and DOUBLE. Dictionaries are equal when they have the same keys
// with equal children, whatever their iteration order.
LUMO_EXPORT bool operator==(const Value& lhs, const Value& rhs);
LUMO_EXPORT bool operator!=(const Value& lhs, const Value& rhs);
// Different types order by their type number. Within a type: false < true,
// numbers numerically, strings and blobs by unsigned bytes, lists
// lexicographically. Dictionaries compare their entries lexicographically in
// each one's own iteration order, which is consistent only for dictionaries
// built the same way.
LUMO_EXPORT bool operator<(const Value& lhs, const Value& rhs);
LUMO_EXPORT bool operator>(const Value& lhs, const Value& rhs);
LUMO_EXPORT bool operator<=(const Value& lhs, const Value& rhs);
LUMO_EXPORT bool operator>=(const Value& lhs, const Value& rhs);

namespace detail {

// The dictionary storage's entries and chunks, defined here because an
// entry holds its Value.
struct DictEntry {
  std::string key;
  Value value;
  // False for the slot of a removed entry (key and value destroyed).
  bool live;
};

// A block of entries; its first `used` slots have been handed out.
struct DictChunk {
  DictChunk* next;
  // The arena block this chunk lies in, or null for a chunk of its own.
  DictBlock* block;
  uint32_t capacity;
  uint32_t used;
  DictEntry* entries() { return reinterpret_cast<DictEntry*>(this + 1); }
};
static_assert(sizeof(DictChunk) % alignof(DictEntry) == 0);

// The live entries in chunk order; the end is (null, 0).
class DictPosition {
 public:
  DictPosition() = default;
  explicit DictPosition(DictChunk* chunk) : chunk_(chunk) { SkipFree(); }
  DictEntry& entry() const { return chunk_->entries()[index_]; }
  void Next() {
    ++index_;
    SkipFree();
  }
  friend bool operator==(const DictPosition& a, const DictPosition& b) {
    return a.chunk_ == b.chunk_ && a.index_ == b.index_;
  }

 private:
  void SkipFree() {
    while (chunk_) {
      if (index_ < chunk_->used) {
        if (chunk_->entries()[index_].live) return;
        ++index_;
      } else {
        chunk_ = chunk_->next;
        index_ = 0;
      }
    }
  }

  DictChunk* chunk_ = nullptr;
  uint32_t index_ = 0;
};

// Iterators over a dictionary's entries, yielding (key, child) pairs.
class dict_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::pair<const std::string&, Value&>;
  using difference_type = std::ptrdiff_t;
  using reference = value_type;
  // What operator-> points at: the pair, held by the returned object.
  class pointer {
   public:
    explicit pointer(const reference& ref) : ref_(ref) {}
    const reference* operator->() const { return &ref_; }

   private:
    reference ref_;
  };

  explicit dict_iterator(DictPosition position) : position_(position) {}

  reference operator*() const {
    DictEntry& entry = position_.entry();
    return {entry.key, entry.value};
  }
  pointer operator->() const { return pointer(**this); }
  dict_iterator& operator++() {
    position_.Next();
    return *this;
  }
  dict_iterator operator++(int) {
    dict_iterator old = *this;
    position_.Next();
    return old;
  }
  friend bool operator==(const dict_iterator& a, const dict_iterator& b) {
    return a.position_ == b.position_;
  }
  friend bool operator!=(const dict_iterator& a, const dict_iterator& b) {
    return !(a == b);
  }

 private:
  DictPosition position_;
};

class const_dict_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::pair<const std::string&, const Value&>;
  using difference_type = std::ptrdiff_t;
  using reference = value_type;
  class pointer {
   public:
    explicit pointer(const reference& ref) : ref_(ref) {}
    const reference* operator->() const { return &ref_; }

   private:
    reference ref_;
  };

  explicit const_dict_iterator(DictPosition position) : position_(position) {}

  reference operator*() const {
    const DictEntry& entry = position_.entry();
    return {entry.key, entry.value};
  }
  pointer operator->() const { return pointer(**this); }
  const_dict_iterator& operator++() {
    position_.Next();
    return *this;
  }
  const_dict_iterator operator++(int) {
    const_dict_iterator old = *this;
    position_.Next();
    return old;
  }
  friend bool operator==(const const_dict_iterator& a,
                         const const_dict_iterator& b) {
    return a.position_ == b.position_;
  }
  friend bool operator!=(const const_dict_iterator& a,
                         const const_dict_iterator& b) {
    return !(a == b);
  }

 private:
  DictPosition position_;
};

// The range that Value::DictItems returns; valid while the dictionary lives
// and no key is inserted or removed.
class dict_iterator_proxy {
 public:
  explicit dict_iterator_proxy(DictRep* storage) : storage_(storage) {}
  dict_iterator begin() const {
    return dict_iterator(DictPosition(storage_->first()));
  }
  dict_iterator end() const { return dict_iterator(DictPosition()); }
  const_dict_iterator cbegin() const {
    return const_dict_iterator(DictPosition(storage_->first()));
  }
  const_dict_iterator cend() const {
    return const_dict_iterator(DictPosition());
  }

 private:
  DictRep* storage_;
};

class const_dict_iterator_proxy {
 public:
  explicit const_dict_iterator_proxy(const DictRep* storage)
      : storage_(storage) {}
  const_dict_iterator begin() const {
    return const_dict_iterator(DictPosition(storage_->first()));
  }
  const_dict_iterator end() const {
    return const_dict_iterator(DictPosition());
  }
  const_dict_iterator cbegin() const { return begin(); }
  const_dict_iterator cend() const { return end(); }

 private:
  const DictRep* storage_;
};

}  // namespace detail

inline detail::dict_iterator_proxy Value::DictItems() {
  return detail::dict_iterator_proxy(&dict());
}

inline detail::const_dict_iterator_proxy Value::DictItems() const {
  return detail::const_dict_iterator_proxy(&dict());
}

}  // namespace lumo

#endif  // LUMO_VALUES_VALUE_H_
