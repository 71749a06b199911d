/*
 * Builds, copies, searches, edits, compares and tears down trees of Value nodes, each holding its
 * content as one alternative of the variant `data_`. Key operations go straight to the DictRep
 * stored there; path operations split their argument at dots and take one such step per part. The
 * typed finders narrow the general lookup by type and report a missing child and a wrongly typed
 * one alike, while the typed setters wrap their argument in a Value and pass it to SetKey or
 * SetPath. Clone, MergeDictionary and the comparisons keep their own vector of pending nodes
 * instead of recursing, and teardown switches to one past a fixed depth. The pointers they hold,
 * and those handed to callers, rely on dictionary children staying put while other keys are added.
 */
#include "lumo/values/value.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lumo/base/utf_string_conversions.h"
#include "lumo/values/internal/dict_index.h"
#include "lumo/values/value_serializer.h"

namespace lumo {

namespace {

// Keeps NaN and the infinities out of the tree: each becomes 0.0. Without NaN, `==` and `<` on
// stored doubles are consistent, which the comparisons further down need.
double FiniteOrZero(double value) { return std::isfinite(value) ? value : 0.0; }

// A null `text` yields an empty string, as the const char* constructor does for its own null.
std::string Utf8FromUtf16(const char16_t* text) {
  std::string utf8;
  if (text) {
    WideToUTF8(text,
               static_cast<unsigned>(std::char_traits<char16_t>::length(text)),
               &utf8);
  }
  return utf8;
}

// Add skips the search for an existing key, which is allowed here because the keys of a
// DictStorage are unique and `copy` starts empty. Reserving the full size first puts the entries
// in one chunk. The child pointers are dereferenced unchecked, so none may be null.
detail::DictRep CloneDict(const Value::DictStorage& dict) {
  detail::DictRep copy;
  copy.Reserve(dict.size());
  for (const auto& [key, child] : dict) copy.Add(key, child->Clone());
  return copy;
}

bool IsContainer(const Value& value) {
  return value.is_dict() || value.is_list();
}

// -1, 0 or 1 as `lhs` orders before, like or after `rhs`, for one value
// alone: a container compares only its type here.
int CompareShallow(const Value& lhs, const Value& rhs) {
  // The type decides before any content does, so an INTEGER and a DOUBLE are never compared as
  // numbers: 5 and 1.0 order by the numeric values of their Type enumerators.
  if (lhs.type() != rhs.type()) return lhs.type() < rhs.type() ? -1 : 1;
  auto three_way = [](const auto& a, const auto& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
  };
  switch (lhs.type()) {
    case Value::Type::NONE:
    case Value::Type::DICTIONARY:
    case Value::Type::LIST:
      // Containers of one type tie here; CompareValues then settles the order by looking at their
      // elements.
      return 0;
    case Value::Type::BOOLEAN:
      return three_way(lhs.GetBool(), rhs.GetBool());
    case Value::Type::INTEGER:
      return three_way(lhs.GetInt(), rhs.GetInt());
    case Value::Type::DOUBLE:
      return three_way(lhs.GetDouble(), rhs.GetDouble());
    case Value::Type::STRING: {
      // std::string compares as unsigned bytes.
      const int c = lhs.GetString().compare(rhs.GetString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Value::Type::BINARY:
      return three_way(lhs.GetBlob(), rhs.GetBlob());
  }
  // Reached only for a type that none of the cases names.
  return 0;
}

// The ordering of operator<, as -1, 0 or 1, in one walk of both trees
// (asking "less?" both ways at every level would take 2^depth steps) and
// with a stack of its own, so that any depth is fine.
int CompareValues(const Value& lhs, const Value& rhs) {
  // Settles scalars and mismatched types without allocating a stack. Past this point both sides
  // are containers of the same type, which `frame_for` relies on when it asks only `a` whether the
  // pair are dictionaries.
  if (const int c = CompareShallow(lhs, rhs); c != 0 || !IsContainer(lhs)) {
    return c;
  }
  // One frame per pair of containers being compared element by element.
  struct Frame {
    const Value* lhs;
    const Value* rhs;
    // Used for dictionary pairs only; a list pair advances `index` instead.
    detail::const_dict_iterator lhs_it, lhs_end, rhs_it, rhs_end;
    size_t index = 0;
  };
  auto frame_for = [](const Value& a, const Value& b) {
    const bool dict = a.is_dict();
    // DictItems is called for dictionaries only; a list pair gets default positions that are never
    // read, so one Frame type serves both kinds.
    auto begin = [dict](const Value& v) {
      return dict ? v.DictItems().begin()
                  : detail::const_dict_iterator(detail::DictPosition());
    };
    auto end = [dict](const Value& v) {
      return dict ? v.DictItems().end()
                  : detail::const_dict_iterator(detail::DictPosition());
    };
    return Frame{&a, &b, begin(a), end(a), begin(b), end(b)};
  };
  std::vector<Frame> stack = {frame_for(lhs, rhs)};
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const Value* a;
    const Value* b;
    if (frame.lhs->is_dict()) {
      const bool lhs_done = frame.lhs_it == frame.lhs_end;
      const bool rhs_done = frame.rhs_it == frame.rhs_end;
      // One side running out first makes it the lesser, as with a string that is a prefix of
      // another. If both end together the pair is equal, and the walk resumes in the enclosing
      // pair.
      if (lhs_done || rhs_done) {
        if (lhs_done != rhs_done) return lhs_done ? -1 : 1;
        stack.pop_back();
        continue;
      }
      // Both iterators step forward before the children are looked at. When a nested pair is
      // pushed and later popped, this frame therefore carries on with the next entry instead of
      // repeating this one.
      const auto [lhs_key, lhs_child] = *frame.lhs_it++;
      const auto [rhs_key, rhs_child] = *frame.rhs_it++;
      // Keys are compared before children, so the first differing key decides whatever lies under
      // it.
      if (const int c = lhs_key.compare(rhs_key); c != 0) return c < 0 ? -1 : 1;
      a = &lhs_child;
      b = &rhs_child;
    } else {
      const Value::ListStorage& l = frame.lhs->GetList();
      const Value::ListStorage& r = frame.rhs->GetList();
      const size_t i = frame.index++;
      // With [1, 2] against [1, 2, 3], indexes 0 and 1 tie; at i = 2 the left list is exhausted
      // and the sizes differ, so the result is -1. With equal sizes both end at the same index and
      // the pair is popped as equal.
      if (i >= l.size() || i >= r.size()) {
        if (l.size() != r.size()) return i >= l.size() ? -1 : 1;
        stack.pop_back();
        continue;
      }
      a = &l[i];
      b = &r[i];
    }
    // `frame` is not used below: pushing may move it.
    if (const int c = CompareShallow(*a, *b); c != 0) return c;
    if (IsContainer(*a)) stack.push_back(frame_for(*a, *b));
  }
  return 0;
}

// Drops the single trailing "." that a path may carry; what is left is split
// at every "." (an empty rest is one empty key).
std::string_view TrimTrailingDot(std::string_view path) {
  // Only one dot goes: "a.b." becomes "a.b", but "a.." becomes "a.", which still splits into "a"
  // and an empty key. A lone "." becomes the empty key.
  if (!path.empty() && path.back() == '.') path.remove_suffix(1);
  return path;
}

}  // namespace

// Gives the zero or empty value of `type`; NONE leaves `data_` in its default state. CloneShallow
// depends on DICTIONARY and LIST coming out empty.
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
      data_.emplace<detail::DictRep>();
      break;
    case Type::LIST:
      data_.emplace<ListStorage>();
      break;
  }
}

// Doubles handed in by callers, including those from SetDoubleKey and Append, pass through here,
// so the filter is applied in one place.
Value::Value(double value)
    : data_(std::in_place_type<DoubleStorage>, FiniteOrZero(value)) {}

// Null becomes the empty string; building a std::string_view straight from a null pointer would be
// undefined.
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

// Moves the children out of their heap boxes into one reserved chunk. Map keys are unique, so Add
// may skip its search; the boxes must be non-null. The final clear frees the emptied boxes,
// leaving the caller an empty map rather than one full of moved-out values.
Value::Value(DictStorage&& value) : data_(std::in_place_type<detail::DictRep>) {
  detail::DictRep& d = dict();
  d.Reserve(value.size());
  for (auto& [key, child] : value) d.Add(key, std::move(*child));
  value.clear();
}

Value::Value(const DictStorage& value)
    : data_(std::in_place_type<detail::DictRep>, CloneDict(value)) {}

Value::Value(ListStorage&& value) noexcept
    : data_(std::in_place_type<ListStorage>, std::move(value)) {}

// Each element is cloned in full, so the new list shares nothing with the span.
Value::Value(absl::Span<const Value> value)
    : data_(std::in_place_type<ListStorage>) {
  ListStorage& list = std::get<ListStorage>(data_);
  list.reserve(value.size());
  for (const Value& element : value) list.push_back(element.Clone());
}

// static
const char* Value::GetTypeName(Type type) {
  // Indexed by the numeric value of Type, so the order must follow the enumerators. A value
  // outside the table is reported as "null" instead of reading past the end.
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
  // `value` must not be null, since it is dereferenced unchecked. The content moves to the result,
  // and the emptied heap object is freed with the parameter.
  return std::move(*value);
}

// An INTEGER is widened, so 3 reads as 3.0; types other than DOUBLE and INTEGER give 0.0 rather
// than an error.
double Value::GetDouble() const {
  if (const auto* d = std::get_if<DoubleStorage>(&data_)) return *d;
  if (const int* i = std::get_if<int>(&data_)) return *i;
  return 0.0;
}

Value Value::Clone() const {
  if (!is_dict() && !is_list()) return CloneShallow();
  // Level by level with a stack of (source, copy) pairs, so that any depth
  // is fine. Dictionary children never move and a copied list is sized
  // once, so the copies stay put while they are filled.
  Value root = CloneShallow();
  // Each pair is a container whose copy exists but is still empty. Taking a pair fills that copy
  // one level deep and queues the containers among its new children.
  std::vector<std::pair<const Value*, Value*>> pending = {{this, &root}};
  while (!pending.empty()) {
    const auto [source, copy] = pending.back();
    pending.pop_back();
    if (source->is_dict()) {
      detail::DictRep& to = copy->dict();
      to.Reserve(source->dict().size());
      for (const auto& [key, child] : source->DictItems()) {
        // Add returns where the child was stored, and that address stays good while the remaining
        // keys are added, so it can be queued at once. The source's keys are distinct, so no
        // search is needed.
        Value* stored = to.Add(key, child.CloneShallow());
        if (IsContainer(child)) pending.emplace_back(&child, stored);
      }
    } else {
      const ListStorage& from = source->GetList();
      ListStorage& to = copy->GetList();
      to.reserve(from.size());
      for (const Value& element : from) to.push_back(element.CloneShallow());
      // Addresses into `to` are taken in a second pass, after its last push_back, so that none can
      // be left dangling by a reallocation.
      for (size_t i = 0; i < from.size(); ++i) {
        if (from[i].is_dict() || from[i].is_list()) {
          pending.emplace_back(&from[i], &to[i]);
        }
      }
    }
  }
  return root;
}

// Copies scalars, strings and blobs completely, but a container comes back empty with just its
// type; Clone fills it in afterwards.
Value Value::CloneShallow() const {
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
    case Type::LIST:
      return Value(type());
  }
  return Value();
}

// Empties a container bottom up, so that destructors find no nested children left to recurse into.
// `depth` counts the levels since the teardown started: levels 0 to 63 recurse, and a container
// reached at 64 is handed to the explicit stack, which copes with any remaining depth.
void Value::ReleaseChildren(int depth) noexcept {
  // Deep enough that a few levels more fit any stack, shallow enough that
  // ordinary trees never pay for the stack below.
  constexpr int kMaxRecursion = 64;
  if (depth >= kMaxRecursion) {
    ReleaseChildrenWithStack();
    return;
  }
  // Children first give up their own children, so that destroying them
  // here recurses no further.
  auto release = [depth](Value& child) {
    if (child.is_dict() || child.is_list()) child.ReleaseChildren(depth + 1);
  };
  if (auto* d = std::get_if<detail::DictRep>(&data_)) {
    // The dictionary storage does the same for its own children, which is why the depth is passed
    // on.
    d->ClearReleasing(depth);
  } else if (auto* list = std::get_if<ListStorage>(&data_)) {
    for (Value& element : *list) release(element);
    // By now the containers in the list are empty, so this destroys them without going deeper.
    list->clear();
  }
}

void Value::ReleaseChildrenWithStack() noexcept {
  // Containers still holding children wait on the stack; each one popped
  // hands its own non-empty containers on before it is destroyed.
  std::vector<Value> pending;
  auto hand_on = [&pending](Value& container) {
    auto take = [&pending](Value& child) {
      // Scalars and empty containers stay where they are: destroying them does not recurse, so
      // they need no place on the stack.
      if ((child.is_dict() && !child.DictEmpty()) ||
          (child.is_list() && !child.ListEmpty())) {
        pending.push_back(std::move(child));
      }
    };
    if (container.is_dict()) {
      for (auto [key, child] : container.DictItems()) take(child);
    } else if (auto* list = std::get_if<ListStorage>(&container.data_)) {
      for (Value& element : *list) take(element);
    }
  };
  // Non-empty children must be moved out before the clears below; clearing first would destroy
  // whole subtrees recursively, which is what this method avoids.
  hand_on(*this);
  if (auto* d = std::get_if<detail::DictRep>(&data_)) d->Clear();
  if (auto* list = std::get_if<ListStorage>(&data_)) list->clear();
  while (!pending.empty()) {
    // Moved to a local and popped before `hand_on` runs, because `hand_on` pushes to `pending` and
    // could reallocate it under a reference to its back. At the end of each pass `container` is
    // destroyed with only scalars and empty containers left inside.
    Value container = std::move(pending.back());
    pending.pop_back();
    hand_on(container);
  }
}

// ---- Dictionary operations.

Value* Value::FindKey(std::string_view key) {
  // Goes through the inlined search: a hash probe when the dictionary has an index, otherwise a
  // scan of its few entries.
  return detail::LookupChild(dict(), key);
}

const Value* Value::FindKey(std::string_view key) const {
  return detail::LookupChild(dict(), key);
}

// The type must match exactly, with no conversion; a null result does not tell a missing key from
// a child of another type.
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

// Accepts an INTEGER child too: {n: 3} gives 3.0. The reverse does not hold, as FindIntKey finds
// nothing where a DOUBLE 3.0 is stored.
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

// Replaces any child already under `key`. The returned pointer is to the stored child, which
// adding other keys does not move.
Value* Value::SetKey(std::string_view key, Value&& value) {
  return dict().Set(key, std::move(value));
}

Value* Value::SetKey(std::string&& key, Value&& value) {
  return dict().Set(std::move(key), std::move(value));
}

Value* Value::SetKey(const char* key, Value&& value) {
  // A null key is taken as the empty key, which is a valid one.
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

bool Value::RemoveKey(std::string_view key) { return dict().Erase(key); }

std::optional<Value> Value::ExtractKey(std::string_view key) {
  return dict().Extract(key);
}

unsigned Value::DictSize() const {
  return static_cast<unsigned>(dict().size());
}

bool Value::DictEmpty() const { return dict().empty(); }

void Value::ClearDict() { dict().Clear(); }

Value::DictStorage Value::TakeDict() {
  // The move leaves this Value a dictionary with no entries, and the loop below then works on
  // `taken` alone.
  detail::DictRep taken = std::move(dict());
  DictStorage out;
  out.reserve(taken.size());
  for (detail::DictPosition at(taken.first()); at != detail::DictPosition();
       at.Next()) {
    detail::DictEntry& entry = at.entry();
    // Keys are moved out of their entries, so from here `taken` can be walked but no longer
    // searched by key.
    out.try_emplace(std::move(entry.key),
                    std::make_unique<Value>(std::move(entry.value)));
  }
  return out;
}

void Value::MergeDictionary(const Value* other) {
  // Uses the exception that std::get throws for a wrong alternative, so a null argument is
  // reported in the same form as a type mismatch of that kind.
  if (!other) throw std::bad_variant_access();
  // Both must be dictionaries before anything changes.
  (void)dict();
  (void)other->dict();
  // Merged from a snapshot of `other`: it may overlap this tree either way
  // round (lie inside it, or hold it), and storing here would then change
  // or destroy what is still to be read. The snapshot's children are moved
  // in rather than cloned a second time, so a merge costs about one copy of
  // `other`, however large this dictionary is; telling whether the trees
  // overlap would cost a walk of both.
  Value snapshot = other->Clone();
  // Pairs of dictionaries still to merge, so that any depth is fine. Each
  // pair touches only the entries under its own keys, so the order in which
  // pairs are taken does not change the result.
  std::vector<std::pair<Value*, Value*>> pending = {{this, &snapshot}};
  while (!pending.empty()) {
    const auto [into, from] = pending.back();
    pending.pop_back();
    // Merging {a: {y: 3}, b: 4} into {a: {x: 1}, b: 2} queues the two dictionaries under "a" and
    // overwrites "b"; taking the queued pair then adds "y", which gives {a: {x: 1, y: 3}, b: 4}.
    for (auto [key, child] : from->DictItems()) {
      if (child.is_dict()) {
        Value* existing = into->FindKey(key);
        if (existing && existing->is_dict()) {
          // Both addresses outlast the wait: `existing` is not moved by the other keys set in
          // `into`, and `child` belongs to `snapshot`, which lives until the method returns.
          pending.emplace_back(existing, &child);
          continue;
        }
      }
      // Reached unless both sides hold a dictionary, so a dictionary replaces a scalar and a
      // scalar replaces a whole dictionary. Moving from `child` leaves its entry in place, so the
      // loop over `from` stays valid.
      into->SetKey(std::string_view(key), std::move(child));
    }
  }
}

// ---- Path operations.

Value* Value::FindPath(std::string_view path) {
  // Shares the const walk. Casting the result back is allowed because this overload is called on a
  // non-const tree, which owns whatever is found.
  return const_cast<Value*>(std::as_const(*this).FindPath(path));
}

const Value* Value::FindPath(std::string_view path) const {
  // Tested before the trim, so the empty path means this Value itself, of whatever type, while "."
  // looks up the empty key.
  if (path.empty()) return this;
  path = TrimTrailingDot(path);
  const Value* current = this;
  const char* key = path.data();
  const char* const end = key + path.size();
  while (true) {
    const auto* dict = std::get_if<detail::DictRep>(&current->data_);
    // Covers a root that is not a dictionary as well as a path that continues below a scalar or a
    // list; either way the result is null.
    if (!dict) return nullptr;
    // Keys are short: a plain scan beats a call to memchr.
    const char* dot = key;
    while (dot != end && *dot != '.') ++dot;
    current = detail::LookupChild(*dict, std::string_view(key, dot - key));
    // For "a.b" the first pass looks up "a" and stops at the dot, and the second looks up "b" and
    // returns it at `end`. Doubled dots are not skipped: "a..b" goes through an empty key between
    // the two.
    if (!current || dot == end) return current;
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

// Takes an INTEGER as well as a DOUBLE, as FindDoubleKey does.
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

// Returns the stored child, or null when something on the way is not a dictionary; `value` is
// moved from only in the first case. One trailing dot is ignored, and the empty path stores under
// the empty key, unlike FindPath, where it names this Value.
Value* Value::SetPath(std::string_view path, Value&& value) {
  path = TrimTrailingDot(path);
  Value* current = this;
  size_t start = 0;
  while (true) {
    // Checked on each pass, before the key is used: with {a: 1} and the path "a.b", the integer
    // under "a" becomes `current` and ends the walk here, unchanged.
    if (!current->is_dict()) return nullptr;
    const size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      return current->SetKey(path.substr(start), std::move(value));
    }
    // Every step below a created dictionary creates one too, so nothing is
    // created when the walk later fails.
    detail::DictRep& d = current->dict();
    const std::string_view key = path.substr(start, dot - start);
    Value* next = d.Find(key);
    // Find has just shown the key to be absent, as Add requires.
    current = next ? next : d.Add(key, Value(Type::DICTIONARY));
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

// Takes the entry out and then prunes the dictionaries this left empty. For {a: {b: {c: 1}}, d: 2}
// and "a.b.c" it returns 1, drops "b" from "a", then "a" from the root, leaving {d: 2}. This Value
// itself stays, even when it ends up empty.
std::optional<Value> Value::ExtractPath(std::string_view path) {
  if (!is_dict()) return std::nullopt;
  // The dictionaries on the way down, each with the key that leads to the
  // next one, so that emptied ones can be removed on the way back up.
  std::vector<std::pair<Value*, std::string_view>> parents;
  Value* current = this;
  size_t start = 0;
  for (size_t dot; (dot = path.find('.', start)) != std::string_view::npos;
       start = dot + 1) {
    const std::string_view key = path.substr(start, dot - start);
    Value* child = current->FindKey(key);
    // Nothing has been changed yet at this point, so a path that does not lead through
    // dictionaries leaves the tree as it was.
    if (!child || !child->is_dict()) return std::nullopt;
    parents.emplace_back(current, key);
    current = child;
  }
  // The empty path, and a path ending in ".", name no entry.
  const std::string_view last = path.substr(start);
  if (last.empty()) return std::nullopt;
  std::optional<Value> extracted = current->ExtractKey(last);
  if (!extracted) return std::nullopt;
  // Goes from the innermost parent outwards, so each parent is still alive when its emptied child
  // is removed. The first dictionary that still has entries stops the pruning, since those above
  // it are then not empty either.
  for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
    if (!current->DictEmpty()) break;
    current = it->first;
    current->RemoveKey(it->second);
  }
  return extracted;
}

bool Value::RemovePath(std::string_view path) {
  return ExtractPath(path).has_value();
}

// ---- List operations.

void Value::Append(Value&& value) { GetList().push_back(std::move(value)); }
void Value::Append(bool value) { GetList().emplace_back(value); }
void Value::Append(int value) { GetList().emplace_back(value); }
// Builds the element with the double constructor, so a non-finite number is appended as 0.0.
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

// The end position is refused because erasing it from a vector is undefined. Any other `position`
// must be a valid iterator into this list.
bool Value::EraseListIter(ListStorage::const_iterator position) {
  ListStorage& list = GetList();
  if (position == list.cend()) return false;
  list.erase(position);
  return true;
}

// Removes each element equal to `value` and returns how many went: with [1, 2, 1] and 1 the result
// is 2 and [2] is left. Types must match, so a DOUBLE 1.0 would stay.
unsigned Value::EraseListValue(const Value& value) {
  ListStorage& list = GetList();
  // The argument may be an element of this list: compare against a copy.
  const Value target = value.Clone();
  // The erase moves later elements down over removed ones while it is still comparing, which would
  // change `value` midway if it lay in the list.
  return static_cast<unsigned>(std::erase(list, target));
}

unsigned Value::ListSize() const {
  return static_cast<unsigned>(GetList().size());
}

bool Value::ListEmpty() const { return GetList().empty(); }

void Value::ClearList() { GetList().clear(); }

// Leaves an empty list behind, so this Value keeps its LIST type.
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

namespace {

// Equality of one value alone: a container compares its type and size.
bool EqualShallow(const Value& lhs, const Value& rhs) {
  // Type comes first, so INTEGER 1 and DOUBLE 1.0 are unequal.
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
    case Value::Type::DICTIONARY:
      // Equal sizes let operator== walk one side only: keys are unique, so if each key on the left
      // is found on the right, the right has no others.
      return lhs.DictSize() == rhs.DictSize();
    case Value::Type::LIST:
      return lhs.ListSize() == rhs.ListSize();
  }
  return false;
}

}  // namespace

bool operator==(const Value& lhs, const Value& rhs) {
  if (!EqualShallow(lhs, rhs)) return false;
  if (!IsContainer(lhs)) return true;
  // Pairs of containers of one size still to compare, with a stack of its
  // own so that any depth is fine.
  std::vector<std::pair<const Value*, const Value*>> pending = {{&lhs, &rhs}};
  auto check = [&pending](const Value& a, const Value& b) {
    if (!EqualShallow(a, b)) return false;
    // Queued only after the sizes have matched, which the loops below count on.
    if (IsContainer(a)) pending.emplace_back(&a, &b);
    return true;
  };
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->is_dict()) {
      for (const auto& [key, child] : a->DictItems()) {
        // Looked up by key, so the order in which entries were inserted does not matter: {a: 1, b:
        // 2} equals {b: 2, a: 1}.
        const Value* other = b->FindKey(key);
        if (!other || !check(child, *other)) return false;
      }
    } else {
      const Value::ListStorage& l = a->GetList();
      const Value::ListStorage& r = b->GetList();
      for (size_t i = 0; i < l.size(); ++i) {
        // `r[i]` is in range because lists of different sizes were never queued.
        if (!check(l[i], r[i])) return false;
      }
    }
  }
  return true;
}

bool operator!=(const Value& lhs, const Value& rhs) { return !(lhs == rhs); }

bool operator<(const Value& lhs, const Value& rhs) {
  return CompareValues(lhs, rhs) < 0;
}

// This and the next two are derived from `<`, so a change to CompareValues carries over to all the
// orderings; `==` has its own walk and must be kept in step by hand.
bool operator>(const Value& lhs, const Value& rhs) { return rhs < lhs; }
bool operator<=(const Value& lhs, const Value& rhs) { return !(rhs < lhs); }
bool operator>=(const Value& lhs, const Value& rhs) { return !(lhs < rhs); }

}  // namespace lumo
