/*
 * Checks the observable contract of `Value`, a tagged tree that holds null, scalars, text, bytes,
 * dictionaries or lists. Small trees are built with `Dict`, `List` and `Ints`, changed through the
 * key, path, list or merge calls, then compared with an expected tree by `==` or with a stored
 * child by address. The address checks matter because callers may keep a pointer to a child while
 * its dictionary changes. Larger tests drive a dictionary beside a `std::map`, merge random
 * overlapping trees, time small changes and nest values 100000 deep. Random tests use fixed seeds,
 * and the tests share no mutable state, so they can run in any order.
 */
#include "lumo/values/value.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "lumo/values/testing/value_literals.h"

namespace lumo {
namespace {

using Type = Value::Type;

using testing::Dict;

// Takes the vector by value and moves it on, so a temporary such as the result of `Ints` reaches
// the LIST constructor without its elements being cloned.
Value List(std::vector<Value> elements) { return Value(std::move(elements)); }

// Builds each element in place from an `int`, so the elements are INTEGER values. `Ints({1, 2})`
// is still a plain vector; wrap it in `List` to get a LIST.
std::vector<Value> Ints(std::initializer_list<int> ints) {
  std::vector<Value> values;
  for (int i : ints) values.emplace_back(i);
  return values;
}

// Pairs each constructor overload with the type it must select. A new overload can silently
// capture calls meant for another one, for instance by turning a character pointer into a bool,
// and the table shows that as a wrong type.
TEST(ValueTest, ConstructorsGiveTheirType) {
  const std::vector<uint8_t> bytes = {1, 2};
  const std::vector<char> chars = {'x'};
  // Children are held through `std::unique_ptr`, so this storage has no copy of its own. A `Value`
  // built from an lvalue `storage` has to clone each child.
  Value::DictStorage storage;
  storage.try_emplace("k", std::make_unique<Value>(3));
  const Value elements[] = {Value(1), Value("two")};
  struct Case {
    Value value;
    Type want;
  };
  Case cases[] = {
      {Value(), Type::NONE},
      {Value(true), Type::BOOLEAN},
      {Value(7), Type::INTEGER},
      {Value(2.5), Type::DOUBLE},
      {Value("text"), Type::STRING},
      {Value(std::string_view("view")), Type::STRING},
      {Value(std::string("moved")), Type::STRING},
      {Value(u"wide"), Type::STRING},
      {Value(std::u16string(u"wide")), Type::STRING},
      {Value(std::vector<uint8_t>{1}), Type::BINARY},
      {Value(absl::MakeConstSpan(bytes)), Type::BINARY},
      {Value(chars), Type::BINARY},
      {Value(Value::DictStorage()), Type::DICTIONARY},
      {Value(storage), Type::DICTIONARY},
      {Value(std::vector<Value>()), Type::LIST},
      {Value(absl::MakeConstSpan(elements)), Type::LIST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.type(), c.want) << Value::GetTypeName(c.want);
  }
  // The const dictionary and span forms copy.
  EXPECT_EQ(*Value(storage).FindKey("k"), Value(3));
  // Compares addresses, not contents: the copy's child must be a different object from the one in
  // `storage`. The temporary `Value` lives until the end of the full expression, so the pointer is
  // still valid when it is compared.
  EXPECT_NE(Value(storage).FindKey("k"), storage["k"].get());
  EXPECT_EQ(Value(absl::MakeConstSpan(elements)).GetList()[1], Value("two"));
  EXPECT_EQ(Value(chars).GetBlob(), std::vector<uint8_t>{'x'});
}

// A `Value` made from a bare type must be usable at once as an empty or zero value of that type.
// Other tests depend on this when they start from `Value(Type::DICTIONARY)` or
// `Value(Type::LIST)`.
TEST(ValueTest, TypeConstructorGivesTheDefaultOfEachType) {
  struct Case {
    Type type;
    const char* name;
  };
  const Case cases[] = {
      {Type::NONE, "null"},
      {Type::BOOLEAN, "boolean"},
      {Type::INTEGER, "integer"},
      {Type::DOUBLE, "double"},
      {Type::STRING, "string"},
      {Type::BINARY, "binary"},
      {Type::DICTIONARY, "dictionary"},
      {Type::LIST, "list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value value(c.type);
    EXPECT_EQ(value.type(), c.type);
    // `EXPECT_STREQ` is needed because the name is a C string, and `EXPECT_EQ` would compare the
    // two pointers.
    EXPECT_STREQ(Value::GetTypeName(c.type), c.name);
  }
  EXPECT_FALSE(Value(Type::BOOLEAN).GetBool());
  EXPECT_EQ(Value(Type::INTEGER).GetInt(), 0);
  EXPECT_EQ(Value(Type::DOUBLE).GetDouble(), 0.0);
  EXPECT_EQ(Value(Type::STRING).GetString(), "");
  EXPECT_TRUE(Value(Type::BINARY).GetBlob().empty());
  EXPECT_TRUE(Value(Type::DICTIONARY).DictEmpty());
  EXPECT_TRUE(Value(Type::LIST).ListEmpty());
  // A number cast to `Type` that names none of the types above falls back to null rather than
  // leaving the value in an undefined state.
  EXPECT_TRUE(Value(static_cast<Type>(9)).is_none());
}

TEST(ValueTest, WideTextIsStoredAsUtf8) {
  // The three characters take one, two and three bytes in UTF-8: `h` stays as it is, U+00E9
  // becomes C3 A9 and U+4E16 becomes E4 B8 96.
  EXPECT_EQ(Value(u"h\u00e9\u4e16").GetString(), "h\xc3\xa9\xe4\xb8\x96");
  // U+1F600 is a surrogate pair, two units in UTF-16. The pair must be joined into one four-byte
  // sequence; converting each half alone would give two invalid three-byte ones.
  EXPECT_EQ(Value(std::u16string(u"\U0001F600")).GetString(),
            "\xf0\x9f\x98\x80");
  // Null text gives an empty STRING, not a null value. The casts select the overload, since a bare
  // `nullptr` could match several pointer constructors.
  EXPECT_EQ(Value(static_cast<const char16_t*>(nullptr)).GetString(), "");
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)).GetString(), "");
  Value dict(Type::DICTIONARY);
  // The setters and `Append` have their own UTF-16 overloads, so the conversion is checked on each
  // route into a tree and not just in the constructor.
  dict.SetStringKey("k", std::u16string(u"\u00e9"));
  EXPECT_EQ(*dict.FindStringKey("k"), "\xc3\xa9");
  dict.SetStringPath("p.q", std::u16string(u"x"));
  EXPECT_EQ(*dict.FindStringPath("p.q"), "x");
  Value list(Type::LIST);
  list.Append(u"a");
  list.Append(std::u16string(u"\u00e9"));
  EXPECT_EQ(list.GetList()[1].GetString(), "\xc3\xa9");
}

// Infinities and NaN are replaced on the way in, by constructor, setter and `Append` alike, so a
// stored DOUBLE can be compared and ordered. A NaN that slipped through would fail these checks,
// as it is equal to nothing, itself included.
TEST(ValueTest, NonFiniteDoublesAreStoredAsZero) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Value(kInf).GetDouble(), 0.0);
  EXPECT_EQ(Value(-kInf).GetDouble(), 0.0);
  Value dict(Type::DICTIONARY);
  dict.SetDoubleKey("nan", kNaN);
  // The entry exists with the value 0.0. A result of `std::nullopt` would mean that the setter had
  // dropped the key instead.
  EXPECT_EQ(dict.FindDoubleKey("nan"), 0.0);
  dict.SetDoublePath("p", kInf);
  EXPECT_EQ(dict.FindDoublePath("p"), 0.0);
  Value list(Type::LIST);
  list.Append(kNaN);
  EXPECT_EQ(list.GetList()[0].GetDouble(), 0.0);
}

// Using a value as the wrong type is reported by `std::bad_variant_access`, for reads and writes
// alike. A call that throws must leave the value as it was, which is why both halves end by
// reading it through its real type.
TEST(ValueTest, AccessorsThrowOnAnotherType) {
  Value number(2.5);
  EXPECT_THROW(number.GetInt(), std::bad_variant_access);
  EXPECT_THROW(number.GetBool(), std::bad_variant_access);
  EXPECT_THROW(number.GetString(), std::bad_variant_access);
  EXPECT_THROW(number.GetBlob(), std::bad_variant_access);
  EXPECT_THROW(number.GetList(), std::bad_variant_access);
  EXPECT_THROW(number.FindKey("a"), std::bad_variant_access);
  EXPECT_THROW(number.SetIntKey("a", 1), std::bad_variant_access);
  EXPECT_THROW(number.Append(1), std::bad_variant_access);
  EXPECT_EQ(number.GetDouble(), 2.5);  // unchanged
  Value list(Type::LIST);
  EXPECT_THROW(list.RemoveKey("a"), std::bad_variant_access);
  EXPECT_THROW(list.DictSize(), std::bad_variant_access);
  EXPECT_THROW(list.DictItems(), std::bad_variant_access);
  EXPECT_TRUE(list.ListEmpty());
}

// `GetDouble` is the lenient accessor: an INTEGER converts and the other types tried here give
// 0.0. Text is not parsed, so "7" gives 0.0, and `true` does not count as 1.0. A caller that must
// tell a real zero from a wrong type has to look at the type first.
TEST(ValueTest, GetDoubleConvertsIntegersAndNeverThrows) {
  EXPECT_EQ(Value(7).GetDouble(), 7.0);
  EXPECT_EQ(Value("7").GetDouble(), 0.0);
  EXPECT_EQ(Value().GetDouble(), 0.0);
  EXPECT_EQ(Value(true).GetDouble(), 0.0);
}

// Scalar lookups return an optional, while text, blobs, dictionaries and lists come back as
// pointers into the tree. A missing key and a child of the wrong type look the same to the caller:
// `std::nullopt` or null, without an exception.
TEST(ValueTest, TypedKeyLookupsFollowTheTypeRules) {
  Value dict = Dict({});
  dict.SetBoolKey("b", true);
  dict.SetIntKey("i", 3);
  dict.SetDoubleKey("d", 1.5);
  dict.SetStringKey("s", "text");
  dict.SetKey("blob", Value(std::vector<uint8_t>{9}));
  dict.SetKey("dict", Value(Type::DICTIONARY));
  dict.SetKey("list", Value(Type::LIST));

  EXPECT_EQ(dict.FindBoolKey("b"), true);
  EXPECT_EQ(dict.FindBoolKey("i"), std::nullopt);
  EXPECT_EQ(dict.FindIntKey("i"), 3);
  // Conversion goes one way only. INTEGER 3 reads as 3.0, but DOUBLE 1.5 is not cut down to an
  // int.
  EXPECT_EQ(dict.FindIntKey("d"), std::nullopt);
  EXPECT_EQ(dict.FindDoubleKey("d"), 1.5);
  EXPECT_EQ(dict.FindDoubleKey("i"), 3.0);  // INTEGER converts
  // Unlike `GetDouble`, which gives 0.0 for text, the keyed lookup reports the mismatch.
  EXPECT_EQ(dict.FindDoubleKey("s"), std::nullopt);
  // An `ASSERT` is used before each dereference so that a null result ends the test instead of
  // crashing the whole binary.
  ASSERT_NE(dict.FindStringKey("s"), nullptr);
  EXPECT_EQ(*dict.FindStringKey("s"), "text");
  EXPECT_EQ(dict.FindStringKey("i"), nullptr);
  ASSERT_NE(dict.FindBlobKey("blob"), nullptr);
  EXPECT_EQ(*dict.FindBlobKey("blob"), std::vector<uint8_t>{9});
  EXPECT_EQ(dict.FindBlobKey("s"), nullptr);
  EXPECT_NE(dict.FindDictKey("dict"), nullptr);
  EXPECT_EQ(dict.FindDictKey("list"), nullptr);
  EXPECT_NE(dict.FindListKey("list"), nullptr);
  EXPECT_EQ(dict.FindListKey("dict"), nullptr);
  EXPECT_NE(dict.FindKeyOfType("i", Type::INTEGER), nullptr);
  // `FindKeyOfType` compares the exact type, so the INTEGER that `FindDoubleKey` converts is not
  // found as a DOUBLE here.
  EXPECT_EQ(dict.FindKeyOfType("i", Type::DOUBLE), nullptr);
  EXPECT_EQ(dict.FindKey("missing"), nullptr);
  EXPECT_EQ(dict.FindIntKey("missing"), std::nullopt);
  // Seven keys were set above. The lookups that failed, "missing" among them, must not have
  // inserted anything.
  EXPECT_EQ(dict.DictSize(), 7u);

  // Mutable lookups give the stored child.
  *dict.FindStringKey("s") += "!";
  EXPECT_EQ(*dict.FindStringKey("s"), "text!");
}

TEST(ValueTest, SetKeyReplacesAndChildrenStayPut) {
  Value dict(Type::DICTIONARY);
  // The returned pointer is kept across the insertions below, so it would dangle if children were
  // stored inside the table's own slots and moved with them.
  Value* first = dict.SetKey("a", Value(1));
  // Many insertions force the table to rehash; the child does not move.
  for (int i = 0; i < 1000; ++i) dict.SetIntKey(absl::StrCat("k", i), i);
  EXPECT_EQ(dict.FindKey("a"), first);
  EXPECT_EQ(first->GetInt(), 1);

  std::string key = "a";
  // Setting an existing key overwrites its child, even with another type: "a" goes from INTEGER to
  // STRING. The key is moved in here to cover the overload for string rvalues.
  Value* replaced = dict.SetKey(std::move(key), Value("x"));
  EXPECT_EQ(dict.FindKey("a"), replaced);
  EXPECT_EQ(replaced->GetString(), "x");
  const char* empty_key = "";
  dict.SetKey(empty_key, Value(true));
  EXPECT_EQ(dict.FindBoolKey(""), true);
  // A null key pointer acts as the empty key, so it overwrites the entry set just above instead of
  // adding one.
  dict.SetKey(static_cast<const char*>(nullptr), Value(false));
  EXPECT_EQ(dict.FindBoolKey(""), false);
  // The total is "a", the 1000 keys "k0" to "k999" and the empty key. The two replacements added
  // nothing.
  EXPECT_EQ(dict.DictSize(), 1002u);
}

TEST(ValueTest, KeysOfEveryLengthMatchOnlyThemselves) {
  // Keys of lengths 0 to 40, and for each a near miss at every position.
  Value dict(Type::DICTIONARY);
  // Each key is a prefix of the longer ones, so a comparison that ignored the length would return
  // the wrong number.
  for (int n = 0; n <= 40; ++n) dict.SetIntKey(std::string(n, 'k'), n);
  for (int n = 0; n <= 40; ++n) {
    const std::string key(n, 'k');
    ASSERT_EQ(dict.FindIntKey(key), n);
    // Changes one byte at a time: for length 3 the misses are "xkk", "kxk" and "kkx". A hash or
    // comparison that works on blocks of bytes and skips a position or the tail would find one of
    // them.
    for (int i = 0; i < n; ++i) {
      std::string miss = key;
      miss[i] = 'x';
      EXPECT_EQ(dict.FindKey(miss), nullptr) << n << " " << i;
    }
  }
}

// `RemoveKey` reports whether the key was there, and `ExtractKey` hands the child over. Each is
// called a second time on the same key to show that a missing one is an ordinary result and not an
// error.
TEST(ValueTest, RemoveExtractClearAndTake) {
  Value dict = Dict({{"a", Value(1)}, {"b", Value("two")}});
  EXPECT_TRUE(dict.RemoveKey("a"));
  EXPECT_FALSE(dict.RemoveKey("a"));
  std::optional<Value> b = dict.ExtractKey("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, Value("two"));
  EXPECT_FALSE(dict.ExtractKey("b").has_value());
  EXPECT_TRUE(dict.DictEmpty());

  Value other = Dict({{"x", Value(1)}, {"y", Value(2)}});
  // Taking the storage empties the dictionary but keeps its type, so `other` can be filled again
  // without being reassigned.
  Value::DictStorage taken = other.TakeDict();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(other.is_dict());
  EXPECT_TRUE(other.DictEmpty());
  Value again(std::move(taken));
  again.ClearDict();
  EXPECT_TRUE(again.DictEmpty());
}

TEST(ValueTest, DictionaryAgreesWithAMapThroughInsertsAndRemovals) {
  // Sizes on both sides of the scan limit, grown and shrunk again, with
  // children that must stay put while others come and go.
  std::mt19937 random(18);
  for (const int key_count : {6, 12, 300}) {
    SCOPED_TRACE(key_count);
    Value dict(Type::DICTIONARY);
    // The model records each key's number and also the address of the child that `SetIntKey`
    // returned, so it can check both the contents and that children stay where they are.
    std::map<std::string, std::pair<int, const Value*>> model;
    // Gives each key about 20 operations. Half of them insert and half remove or extract, so keys
    // keep coming and going, and removed keys are often inserted again.
    for (int step = 0; step < 20 * key_count; ++step) {
      const std::string key = absl::StrCat("k", random() % key_count);
      switch (random() % 4) {
        case 0:
        case 1: {
          const int n = static_cast<int>(random() % 1000);
          const Value* stored = dict.SetIntKey(key, n);
          auto it = model.find(key);
          if (it != model.end()) {
            EXPECT_EQ(stored, it->second.second);  // replaced in place
          }
          // The model is updated only after the check above, which needs the address from the
          // earlier insertion.
          model[key] = {n, stored};
          break;
        }
        case 2:
          // Both sides change their container and each is evaluated once, so dictionary and model
          // remain in step. `std::map::erase` returns 0 or 1 for a key.
          EXPECT_EQ(dict.RemoveKey(key), model.erase(key) == 1);
          break;
        case 3: {
          std::optional<Value> taken = dict.ExtractKey(key);
          auto it = model.find(key);
          // Has to stop the test on a mismatch: if only the dictionary had the key, `it` would be
          // the end iterator and the dereference below would be undefined.
          ASSERT_EQ(taken.has_value(), it != model.end());
          if (taken) {
            EXPECT_EQ(*taken, Value(it->second.first));
            model.erase(it);
          }
          break;
        }
      }
      ASSERT_EQ(dict.DictSize(), model.size());
    }
    // Walks all possible keys, not just those in the model, so that an entry surviving its removal
    // is noticed too.
    for (int k = 0; k < key_count; ++k) {
      const std::string key = absl::StrCat("k", k);
      auto it = model.find(key);
      if (it == model.end()) {
        EXPECT_EQ(dict.FindKey(key), nullptr) << key;
      } else {
        EXPECT_EQ(dict.FindKey(key), it->second.second) << key;
        EXPECT_EQ(dict.FindIntKey(key), it->second.first) << key;
      }
    }
    size_t visited = 0;
    // `std::as_const` selects the const iteration. Checking `count` first keeps `model[key]` from
    // inserting an entry and hiding an unknown key.
    for (const auto& [key, child] : std::as_const(dict).DictItems()) {
      ASSERT_TRUE(model.count(key)) << key;
      EXPECT_EQ(&child, model[key].second);
      ++visited;
    }
    // The loop proves that what was visited belongs there; the count shows when entries were
    // skipped.
    EXPECT_EQ(visited, model.size());
  }
}

TEST(ValueTest, DictItemsVisitEveryEntry) {
  Value dict = Dict({{"a", Value(1)}, {"b", Value(2)}, {"c", Value(3)}});
  int sum = 0;
  std::string keys;
  // The binding copies the pair, but `value` still refers to the stored child, so assigning to it
  // changes the dictionary.
  for (auto [key, value] : dict.DictItems()) {
    keys += key;
    sum += value.GetInt();
    value = Value(value.GetInt() * 10);  // the iteration yields the child
  }
  // The order of iteration is not part of what is tested, so the keys are sorted before they are
  // compared.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, "abc");
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(dict.FindIntKey("b"), 20);

  const Value& view = dict;
  auto items = view.DictItems();
  int count = 0;
  for (auto it = items.cbegin(); it != items.cend(); it++) {
    // The first loop multiplied the children by ten, so they are now 10, 20 and 30.
    EXPECT_EQ(it->second.GetInt() % 10, 0);
    EXPECT_EQ(view.FindKey(it->first), &it->second);
    ++count;
  }
  EXPECT_EQ(count, 3);
  auto mutable_items = dict.DictItems();
  auto it = mutable_items.begin();
  // Postfix increment must return the old position: `old` then differs from `it` by one step, and
  // advancing it makes the two equal again.
  auto old = it++;
  EXPECT_NE(old, it);
  EXPECT_EQ(++old, it);
  // Constant iterators taken from the mutable range and from a const view of the same dictionary
  // must be comparable.
  EXPECT_EQ(mutable_items.cbegin(), view.DictItems().begin());
}

// The wanted results are pointers, so a lookup must return the very child in the tree and not
// merely an equal one. The const and mutable overloads run over the same table.
TEST(ValueTest, FindPathWalksDictionaries) {
  Value root = Dict({{"a", Dict({{"b", Dict({{"c", Value(1)}})},
                                 {"", Value("empty key")},
                                 {"list", List(Ints({1}))}})},
                     {"n", Value(5)},
                     {"x.y", Value("dotted key")}});
  struct Case {
    const char* path;
    const Value* want;
  };
  const Value* a = root.FindKey("a");
  // A path is cut at its dots, with an empty remainder after the last dot ignored. "a." is
  // therefore just `a`, while "a.." still has an empty component after `a` and finds the child
  // stored under the empty key.
  const Case cases[] = {
      {"", &root},
      {"a", a},
      {"a.", a},  // a single trailing dot adds no component
      {"a.b.c", a->FindKey("b")->FindKey("c")},
      {"a..", a->FindKey("")},
      {"a.b.c.d", nullptr},  // c is not a dictionary
      {"n.x", nullptr},
      {"a.list.0", nullptr},  // lists are not walked
      {"missing", nullptr},
      {"x.y", nullptr},  // a key holding "." is out of reach
      {".", nullptr},    // the empty key of root: absent
  };
  for (const Case& c : cases) {
    EXPECT_EQ(root.FindPath(c.path), c.want) << c.path;
    EXPECT_EQ(std::as_const(root).FindPath(c.path), c.want) << c.path;
  }
  // The typed path lookups apply the type rules of the key lookups to the child they reach, so
  // INTEGER 1 reads as 1.0 but not as a bool.
  EXPECT_EQ(root.FindIntPath("a.b.c"), 1);
  EXPECT_EQ(root.FindDoublePath("a.b.c"), 1.0);
  EXPECT_EQ(root.FindBoolPath("a.b.c"), std::nullopt);
  EXPECT_EQ(root.FindStringPath("a."), nullptr);
  EXPECT_NE(root.FindDictPath("a.b"), nullptr);
  EXPECT_NE(root.FindListPath("a.list"), nullptr);
  EXPECT_EQ(root.FindListPath("a.b"), nullptr);
  EXPECT_EQ(root.FindPathOfType("n", Type::INTEGER), root.FindKey("n"));
  // A non-dictionary root gives null for any non-empty path.
  Value number(3);
  EXPECT_EQ(number.FindPath("a"), nullptr);
  // An empty path takes no step, so it yields the value itself whatever its type.
  EXPECT_EQ(number.FindPath(""), &number);
  // Path lookups on a non-dictionary return null, whereas `FindKey` throws.
  EXPECT_EQ(Value(Type::LIST).FindBlobPath("a"), nullptr);
}

// `SetPath` creates missing dictionaries on the way but does not overwrite a non-dictionary that
// stands in the way. It then returns null, and the tree must be unchanged, with no half-built
// chain left behind.
TEST(ValueTest, SetPathCreatesIntermediateDictionaries) {
  Value empty(Type::DICTIONARY);
  Value* stored = empty.SetIntPath("x.y", 1);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored, empty.FindPath("x.y"));
  EXPECT_EQ(empty, Dict({{"x", Dict({{"y", Value(1)}})}}));

  Value blocked = Dict({{"x", Value(2)}});
  EXPECT_EQ(blocked.SetIntPath("x.y", 1), nullptr);
  EXPECT_EQ(blocked, Dict({{"x", Value(2)}}));
  EXPECT_EQ(blocked.SetIntPath("x.y.z.w", 1), nullptr);
  EXPECT_EQ(blocked, Dict({{"x", Value(2)}}));

  Value root(Type::DICTIONARY);
  // Setting and finding differ for an empty path: `FindPath("")` is the root itself, while setting
  // stores a child under the empty key.
  ASSERT_NE(root.SetIntPath("", 1), nullptr);
  EXPECT_EQ(root.DictSize(), 1u);
  EXPECT_EQ(root.FindIntKey(""), 1);

  Value trailing(Type::DICTIONARY);
  // The trailing dot adds no component here either, so the child lands under "a".
  trailing.SetBoolPath("a.", true);
  EXPECT_EQ(trailing.FindBoolKey("a"), true);
  trailing.SetDoublePath("a2.b", 2.5);
  trailing.SetStringPath("s.t", "c");
  trailing.SetStringPath("s.u", std::string_view("v"));
  trailing.SetStringPath("s.w", std::string("w"));
  trailing.SetPath("s.list", Value(Type::LIST));
  EXPECT_EQ(trailing.FindDoublePath("a2.b"), 2.5);
  // The four children are "t", "u", "w" and "list". The dictionary "s" is created by the first
  // call and reused by the others.
  EXPECT_EQ(trailing.FindDictPath("s")->DictSize(), 4u);

  EXPECT_EQ(Value(Type::LIST).SetIntPath("a", 1), nullptr);
  Value number(1);
  // Even with an empty path a non-dictionary root refuses the write and keeps its own value.
  EXPECT_EQ(number.SetIntPath("", 2), nullptr);
  EXPECT_EQ(number, Value(1));
}

// Removing a child also removes the dictionaries above it that become empty, up to but not
// including the root. Taking "a.b.c" out of a single chain leaves an empty root, whereas a sibling
// of "b" would keep "a" alive.
TEST(ValueTest, ExtractPathRemovesEmptiedParents) {
  struct Case {
    const char* name;
    Value root;
    const char* path;
    std::optional<int> want;
    Value after;
  };
  // Extraction reads paths more strictly than `FindPath`: "a.b." and the empty path extract
  // nothing, although `FindPath` accepts both forms.
  Case cases[] = {
      {"sibling stays", Dict({{"a", Dict({{"b", Value(1)}, {"c", Value(2)}})}}),
       "a.b", 1, Dict({{"a", Dict({{"c", Value(2)}})}})},
      {"emptied parent goes", Dict({{"a", Dict({{"b", Value(1)}})}}), "a.b", 1,
       Dict({})},
      {"whole chain goes",
       Dict({{"a", Dict({{"b", Dict({{"c", Value(1)}})}})}}), "a.b.c", 1,
       Dict({})},
      {"top level key", Dict({{"a", Value(1)}, {"b", Value(2)}}), "a", 1,
       Dict({{"b", Value(2)}})},
      {"missing", Dict({{"a", Dict({{"b", Value(1)}})}}), "a.x", std::nullopt,
       Dict({{"a", Dict({{"b", Value(1)}})}})},
      {"through a non-dictionary", Dict({{"a", Value(1)}}), "a.b", std::nullopt,
       Dict({{"a", Value(1)}})},
      {"empty path", Dict({{"", Value(1)}}), "", std::nullopt,
       Dict({{"", Value(1)}})},
      {"trailing dot", Dict({{"a", Dict({{"b", Value(1)}})}}), "a.b.",
       std::nullopt, Dict({{"a", Dict({{"b", Value(1)}})}})},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clone must be taken before `ExtractPath` changes the root, so that `RemovePath` starts
    // from the same tree and can be held to the same result.
    Value copy = c.root.Clone();
    std::optional<Value> got = c.root.ExtractPath(c.path);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->GetInt(), *c.want);
    }
    EXPECT_EQ(c.root, c.after);
    EXPECT_EQ(copy.RemovePath(c.path), c.want.has_value());
    EXPECT_EQ(copy, c.after);
  }
  Value list(Type::LIST);
  // Like the path lookups, these report failure on a non-dictionary instead of throwing.
  EXPECT_FALSE(list.RemovePath("a"));
  EXPECT_FALSE(list.ExtractPath("a").has_value());
}

TEST(ValueTest, MergeDictionaryMergesDictionariesAndReplacesTheRest) {
  // The three keys cover the outcomes for existing entries: "a" is a dictionary on both sides and
  // is merged, "b" is replaced by a scalar, and "keep" is absent from the source and stays.
  Value target = Dict({{"a", Dict({{"y", Value(3)}})},
                       {"b", Dict({{"z", Value(4)}})},
                       {"keep", Value(true)}});
  const Value source = Dict({{"a", Dict({{"x", Value(1)}})},
                             {"b", Value(2)},
                             {"c", Dict({{"new", Value(5)}})}});
  target.MergeDictionary(&source);
  EXPECT_EQ(target, Dict({{"a", Dict({{"x", Value(1)}, {"y", Value(3)}})},
                          {"b", Value(2)},
                          {"c", Dict({{"new", Value(5)}})},
                          {"keep", Value(true)}}));
  // The merged-in children are copies.
  EXPECT_NE(target.FindKey("c"), source.FindKey("c"));

  Value scalar_over_dict = Dict({{"a", Value(1)}});
  const Value dict_source = Dict({{"a", Dict({{"b", Value(2)}})}});
  scalar_over_dict.MergeDictionary(&dict_source);
  EXPECT_EQ(scalar_over_dict, dict_source);

  Value self = Dict({{"a", Dict({{"b", Value(1)}})}, {"c", Value(2)}});
  const Value before = self.Clone();
  // Merging a dictionary into itself must change nothing, although source and target are then the
  // same object.
  self.MergeDictionary(&self);
  EXPECT_EQ(self, before);

  Value list(Type::LIST);
  // Both sides must be dictionaries, and a null source raises the same exception as a value of the
  // wrong type.
  EXPECT_THROW(list.MergeDictionary(&source), std::bad_variant_access);
  EXPECT_THROW(target.MergeDictionary(&list), std::bad_variant_access);
  EXPECT_THROW(target.MergeDictionary(nullptr), std::bad_variant_access);
}

TEST(ValueTest, MergeDictionaryFromInsideItself) {
  // The source lies inside the target, and merging replaces or grows what
  // holds it: the merge must read a source that stays whole throughout.
  const std::string long_text(100, 'w');
  struct Case {
    const char* name;
    const char* source_path;
  };
  // In each case the first key of the path is also a scalar key of the source: "x" holds 1 and "a"
  // holds true. Merging it replaces the branch of `root` in which the source lives, which would
  // destroy the source halfway through the merge.
  const Case cases[] = {
      {"child that replaces itself", "x"},
      {"grandchild that replaces its ancestor", "a.x"},
      {"child merged into a descendant of itself", "x.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value root = Dict({{"y", Dict({{"q", Value(3)}})}});
    Value source = Dict({{"x", Value(1)},
                         {"y", Dict({{"z", Value(2)}})},
                         {"w", Value(long_text)},
                         {"a", Value(true)}});
    // Twenty more keys make `root` grow while its own descendant is being read.
    for (int i = 0; i < 20; ++i) source.SetIntKey(absl::StrCat("k", i), i);
    root.SetPath(c.source_path, source.Clone());
    Value expected = root.Clone();
    // The expected tree is merged from `source`, which lies outside it, so this merge has no
    // overlap and can serve as the reference.
    expected.MergeDictionary(&source);
    root.MergeDictionary(root.FindPath(c.source_path));
    EXPECT_EQ(root, expected);
  }
  Value list_holder = Dict({{"l", List({})}});
  list_holder.FindKey("l")->Append(Dict({{"l", Value(5)}}));
  // Here the source sits in a list: `{l: [{l: 5}]}`. Merging the element replaces "l", and with it
  // the list that holds the source, by 5.
  list_holder.MergeDictionary(&list_holder.FindKey("l")->GetList()[0]);
  EXPECT_EQ(list_holder, Dict({{"l", Value(5)}}));
}

// A random tree of small dictionaries over few keys, so that merging one
// part of it into another overlaps often.
Value RandomMergeTree(std::mt19937& random, int depth) {
  static const char* const kKeys[] = {"a", "b", "c"};
  Value dict(Type::DICTIONARY);
  // Asks for 0 to 3 entries, but a key may be drawn twice and then overwrites the earlier child,
  // so a dictionary can end up smaller. The output of `std::uniform_int_distribution` is left to
  // the library, so trees may differ between standard libraries despite the fixed seed.
  const int entries = std::uniform_int_distribution<int>(0, 3)(random);
  for (int i = 0; i < entries; ++i) {
    const char* key = kKeys[random() % std::size(kKeys)];
    // At depth 0 only integers are made, which ends the recursion. Above that, integers, strings
    // and dictionaries are equally likely.
    const int kind = depth == 0 ? 0 : static_cast<int>(random() % 3);
    if (kind == 0) {
      dict.SetIntKey(key, static_cast<int>(random() % 100));
    } else if (kind == 1) {
      dict.SetStringKey(key, std::string(1 + random() % 30, 's'));
    } else {
      dict.SetKey(key, RandomMergeTree(random, depth - 1));
    }
  }
  return dict;
}

// The dotted paths of every dictionary in `tree`, the root ("") first.
void DictPaths(const Value& tree, const std::string& path,
               std::vector<std::string>* paths) {
  // Parents are listed before their children, which puts the root first.
  paths->push_back(path);
  for (const auto& [key, child] : tree.DictItems()) {
    if (child.is_dict()) {
      // The root's children get no leading dot. The keys must hold no dots and not be empty, or
      // `FindPath` could not follow the resulting path back.
      DictPaths(child, path.empty() ? key : path + "." + key, paths);
    }
  }
}

TEST(ValueTest, MergeDictionaryBetweenOverlappingTreesMergesASnapshot) {
  // Every pair of dictionaries of random trees, one holding the other or
  // the same: the merge gives what merging a copy of the source gives.
  std::mt19937 random(34);
  int ancestor_into_descendant = 0;
  for (int round = 0; round < 600; ++round) {
    const Value tree = RandomMergeTree(random, 4);
    std::vector<std::string> paths;
    DictPaths(tree, "", &paths);
    for (const std::string& into : paths) {
      for (const std::string& from : paths) {
        // The dot is added before the prefix test so that only whole keys match: "a" holds "a.b",
        // but it would not hold a dictionary named "ab".
        const bool from_holds_into =
            from.empty() || into == from || into.rfind(from + ".", 0) == 0;
        const bool into_holds_from =
            into.empty() || from.rfind(into + ".", 0) == 0;
        // Dictionaries in separate branches, such as "a" and "b", cannot disturb each other during
        // a merge, so they are skipped.
        if (!from_holds_into && !into_holds_from) continue;
        if (from_holds_into && into != from) ++ancestor_into_descendant;
        SCOPED_TRACE("into '" + into + "' from '" + from + "'");
        // Both trees are cloned afresh for each pair, since a merge changes its target and later
        // pairs need the original paths to exist.
        Value expected = tree.Clone();
        const Value snapshot = tree.FindPath(from)->Clone();
        expected.FindPath(into)->MergeDictionary(&snapshot);
        Value merged = tree.Clone();
        merged.FindPath(into)->MergeDictionary(merged.FindPath(from));
        ASSERT_EQ(merged, expected);
      }
    }
  }
  // Guards against a test that passes for lack of material: merging an ancestor into its own
  // descendant must really have come up often.
  EXPECT_GT(ancestor_into_descendant, 300);
}

TEST(ValueTest, SmallChangesCostTheSameInLargeDictionaries) {
  // A one-key merge, and a removal followed by an insertion, must not walk
  // the whole dictionary: their cost may not grow a hundredfold with it.
  struct Case {
    const char* name;
    int calls;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(Value* dict, const std::string& key);
  };
  const Case cases[] = {
      {"one-key merge", 300,
       [](Value* dict, const std::string& key) {
         Value patch(Type::DICTIONARY);
         patch.SetIntKey(key, -1);
         dict->MergeDictionary(&patch);
       }},
      {"removal and insertion", 1000,
       [](Value* dict, const std::string& key) {
         dict->RemoveKey(key);
         dict->SetIntKey(key, 1);
       }},
  };
  // Builds a dictionary of `keys` entries and returns the shortest time that `calls` changes took.
  // `keys` must be at least `calls`, or the stride between names would be 0 and each call would
  // hit the same key.
  auto fastest_round = [](const Case& c, int keys) {
    Value dict(Type::DICTIONARY);
    for (int k = 0; k < keys; ++k) dict.SetIntKey("key" + std::to_string(k), k);
    std::vector<std::string> names;
    for (int i = 0; i < c.calls; ++i) {
      // Spreads the names over the dictionary: 300 calls use a stride of 3 for 1000 keys and 333
      // for 100000. The names are made before the clock starts, so building them is not measured.
      names.push_back("key" + std::to_string(i * (keys / c.calls)));
    }
    auto best = std::chrono::steady_clock::duration::max();
    for (int round = 0; round < 5; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (const std::string& name : names) c.change(&dict, name);
      // Keeps the fastest of five rounds, since interruptions can only make a round slower.
      best = std::min(best, std::chrono::steady_clock::now() - start);
    }
    // The names are existing keys, so neither kind of change may alter the size.
    EXPECT_EQ(dict.DictSize(), static_cast<unsigned>(keys));
    return best;
  };
  for (const Case& c : cases) {
    const auto small = fastest_round(c, 1000);
    // Has a hundred times the keys of `small`. Work that walked the whole dictionary would grow
    // about as much, far beyond the factor of ten allowed below.
    const auto large = fastest_round(c, 100000);
    // Generous: a large dictionary misses the cache more, and the machine
    // may be loaded.
    EXPECT_LT(large, 10 * small + std::chrono::milliseconds(5))
        << c.name << ": "
        << std::chrono::duration<double, std::micro>(small).count() << " us vs "
        << std::chrono::duration<double, std::micro>(large).count() << " us";
  }
}

TEST(ValueTest, ListOperations) {
  Value list(Type::LIST);
  list.Append(Value(1));
  list.Append(true);
  list.Append(2.5);
  // Needs an overload for character pointers: C++ prefers the built-in conversion from pointer to
  // bool over one to a string class, so the text would otherwise be appended as `true`.
  list.Append("c");
  list.Append(std::string_view("view"));
  list.Append(std::string("moved"));
  list.Append(7);
  EXPECT_EQ(list.ListSize(), 7u);
  EXPECT_EQ(list.GetList()[1], Value(true));
  EXPECT_EQ(list.GetList()[6], Value(7));

  // Inserts before the given position and returns an iterator to the new element. Insertion and
  // erasure can invalidate older iterators, so each call below asks `GetList` for a new one.
  auto it = list.Insert(list.GetList().cbegin() + 1, Value("inserted"));
  EXPECT_EQ(*it, Value("inserted"));
  EXPECT_EQ(list.GetList()[1], Value("inserted"));
  EXPECT_EQ(list.ListSize(), 8u);

  // The end iterator names no element, so nothing is erased and the result is false.
  EXPECT_FALSE(list.EraseListIter(list.GetList().cend()));
  EXPECT_TRUE(list.EraseListIter(list.GetList().cbegin()));
  EXPECT_EQ(list.GetList()[0], Value("inserted"));

  Value::ListStorage taken = list.TakeList();
  // Seven appended plus one inserted minus one erased leaves 7. As with `TakeDict`, the value
  // remains an empty container of its type.
  EXPECT_EQ(taken.size(), 7u);
  EXPECT_TRUE(list.is_list());
  EXPECT_TRUE(list.ListEmpty());
  Value again(std::move(taken));
  again.ClearList();
  EXPECT_TRUE(again.ListEmpty());
}

TEST(ValueTest, EraseListValueRemovesEveryEqualElement) {
  Value list = List(Ints({1, 2, 1, 3}));
  // Returns how many elements went, and the rest keep their order.
  EXPECT_EQ(list.EraseListValue(Value(1)), 2u);
  EXPECT_EQ(list, List(Ints({2, 3})));
  EXPECT_EQ(list.EraseListValue(Value(2.0)), 0u);  // no INTEGER/DOUBLE mix
  // The argument may be one of the list's own elements.
  Value same = List(Ints({4, 5, 4}));
  // The argument refers to the first 4, which is itself removed. The call must go on comparing
  // with 4 after that slot is overwritten, or the second 4 would be missed.
  EXPECT_EQ(same.EraseListValue(same.GetList()[0]), 2u);
  EXPECT_EQ(same, List(Ints({5})));
}

TEST(ValueTest, EqualityComparesContentsNotLayout) {
  EXPECT_EQ(Value(), Value());
  // Types must match before contents are compared, so 1 and 1.0 differ, as do 0 and `false`.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(0), Value(false));
  // DOUBLE values are compared as numbers, not as bits, so the two zeros are equal.
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value("a"), Value(std::string("a")));
  EXPECT_NE(Value("a"), Value(std::vector<uint8_t>{'a'}));
  EXPECT_EQ(List(Ints({1, 2})), List(Ints({1, 2})));
  EXPECT_NE(List(Ints({1, 2})), List(Ints({2, 1})));
  EXPECT_NE(List(Ints({1})), List(Ints({1, 1})));

  // The same entries inserted in different orders, with different histories.
  Value a(Type::DICTIONARY), b(Type::DICTIONARY);
  for (int i = 0; i < 50; ++i) a.SetIntKey(std::to_string(i), i);
  // `b` gets the same 50 entries in reverse, then gains and loses 150 others, so its table may be
  // laid out quite differently from that of `a`.
  for (int i = 49; i >= 0; --i) b.SetIntKey(std::to_string(i), i);
  for (int i = 50; i < 200; ++i) b.SetIntKey(std::to_string(i), i);
  for (int i = 50; i < 200; ++i) b.RemoveKey(std::to_string(i));
  EXPECT_EQ(a, b);
  // Changes one value while the sizes stay equal. The later "extra" key tests the opposite case,
  // where the common entries agree and only the size differs.
  b.SetIntKey("7", 8);
  EXPECT_NE(a, b);
  b.SetIntKey("7", 7);
  b.SetIntKey("extra", 0);
  EXPECT_NE(a, b);
}

TEST(ValueTest, OrderingFollowsTypeThenContents) {
  struct Case {
    Value smaller;
    Value larger;
  };
  // The first seven rows walk the type order from null to list, one neighbouring pair at a time.
  // The later rows compare within a type: lists element by element, and dictionaries with the key
  // deciding before the value, so `{a: 9}` is less than `{b: 0}`. Byte 0x80 must sort after 0x7f,
  // which a signed `char` would reverse.
  Case cases[] = {
      {Value(), Value(false)},
      {Value(true), Value(0)},
      {Value(1), Value(0.5)},  // type order decides
      {Value(9.0), Value("")},
      {Value("z"), Value(std::vector<uint8_t>{})},
      {Value(std::vector<uint8_t>{0xFF}), Value(Type::DICTIONARY)},
      {Value(Type::DICTIONARY), Value(Type::LIST)},
      {Value(false), Value(true)},
      {Value(-1), Value(1)},
      {Value(-0.5), Value(0.25)},
      {Value("ab"), Value("abc")},       // a proper prefix is less
      {Value("a\x7f"), Value("a\x80")},  // unsigned bytes
      {Value(std::vector<uint8_t>{1, 2}), Value(std::vector<uint8_t>{1, 3})},
      {List(Ints({1, 2})), List(Ints({1, 3}))},
      {List(Ints({1})), List(Ints({1, 0}))},
      {Dict({{"a", Value(1)}}), Dict({{"a", Value(2)}})},
      {Dict({{"a", Value(9)}}), Dict({{"b", Value(0)}})},
      {Dict({}), Dict({{"a", Value()}})},
  };
  // Checks the operators against one another in both directions, so that one defined
  // inconsistently with `<` is caught.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << Value::GetTypeName(c.smaller.type()) << " vs "
                 << Value::GetTypeName(c.larger.type()));
    EXPECT_TRUE(c.smaller < c.larger);
    EXPECT_FALSE(c.larger < c.smaller);
    EXPECT_TRUE(c.smaller <= c.larger);
    EXPECT_TRUE(c.larger > c.smaller);
    EXPECT_TRUE(c.larger >= c.smaller);
    EXPECT_FALSE(c.smaller >= c.larger);
    EXPECT_TRUE(c.smaller != c.larger);
  }
  EXPECT_FALSE(Value() < Value());
  EXPECT_TRUE(Value() <= Value());
  EXPECT_TRUE(Value(3) >= Value(3));
}

TEST(ValueTest, CloneIsDeep) {
  Value original = Dict({{"list", List(Ints({1, 2}))},
                         {"dict", Dict({{"s", Value("x")}})},
                         {"blob", Value(std::vector<uint8_t>{1, 2, 3})},
                         {"d", Value(0.5)},
                         {"b", Value(false)},
                         {"n", Value()}});
  Value copy = original.Clone();
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy.FindKey("dict"), original.FindKey("dict"));
  // Changes the copy at two nested places; if the clone shared either child, the original would
  // show the change below.
  copy.FindDictKey("dict")->SetStringKey("s", "changed");
  copy.FindListKey("list")->Append(3);
  EXPECT_EQ(*original.FindStringPath("dict.s"), "x");
  EXPECT_EQ(original.FindListKey("list")->ListSize(), 2u);
}

// `depth` dictionaries nested under the key "a", the innermost holding
// `leaf`, built through SetPath with a path of `depth` keys.
Value DeepDicts(int depth, int leaf) {
  std::string path;
  // Depth 3 gives "a.a.a": the root and the two dictionaries that `SetPath` creates make three,
  // and the last holds the leaf.
  for (int i = 0; i < depth; ++i) path += i == 0 ? "a" : ".a";
  Value root(Type::DICTIONARY);
  // `EXPECT_NE` is used because the `ASSERT` macros return without a value and so cannot appear in
  // a function that returns a `Value`.
  EXPECT_NE(root.SetPath(path, Value(leaf)), nullptr);
  return root;
}

// `depth` lists nested in one another, the innermost holding `leaf`.
Value DeepLists(int depth, int leaf) {
  Value value(leaf);
  // Wraps from the inside out, moving the tree built so far into each new list. Cloning it at each
  // level would make the cost quadratic in `depth`.
  for (int i = 0; i < depth; ++i) {
    Value outer(Type::LIST);
    outer.Append(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// Cloning, comparing, merging, path calls and destruction must all avoid one stack frame per
// level. Destruction has no check of its own: it happens when the values go out of scope.
TEST(ValueTest, DeepTreesNeverExhaustTheStack) {
  // Far deeper than any stack holds one frame per level for.
  const int kDepth = 100000;
  for (const bool dicts : {true, false}) {
    SCOPED_TRACE(dicts ? "dictionaries" : "lists");
    auto make = [&](int leaf) {
      return dicts ? DeepDicts(kDepth, leaf) : DeepLists(kDepth, leaf);
    };
    const Value deep = make(1);
    const Value copy = deep.Clone();
    // Differs from `deep` only in the innermost leaf, so the comparisons must descend through all
    // levels before they can decide.
    const Value larger = make(2);
    EXPECT_TRUE(copy == deep);
    EXPECT_FALSE(copy != deep);
    EXPECT_FALSE(larger == deep);
    EXPECT_FALSE(copy < deep);
    EXPECT_FALSE(deep < copy);
    EXPECT_TRUE(deep < larger);
    EXPECT_FALSE(larger < deep);
    if (dicts) {
      Value merged(Type::DICTIONARY);
      merged.MergeDictionary(&deep);  // into an empty dictionary
      EXPECT_EQ(merged, deep);
      merged.MergeDictionary(&larger);  // dictionary into dictionary all down
      EXPECT_EQ(merged, larger);
      std::string path;
      for (int i = 0; i < kDepth; ++i) path += i == 0 ? "a" : ".a";
      EXPECT_EQ(merged.FindIntPath(path), 2);
      // Extracting the leaf empties each dictionary above it in turn, so this also runs the
      // removal of parents at full depth.
      EXPECT_EQ(merged.ExtractPath(path), Value(2));
      EXPECT_TRUE(merged.DictEmpty());  // every emptied parent went too
    }
  }
}

TEST(ValueTest, OrderingOfEqualNestedTreesTakesOneWalk) {
  // Comparing each level in both directions would take 2^depth steps.
  const Value a = DeepLists(64, 1);
  const Value b = DeepLists(64, 1);
  // Finishing at all is the real check, because 2^64 steps would not end. Equal trees are the
  // worst case, as no level settles the order early.
  EXPECT_FALSE(a < b);
  EXPECT_TRUE(a <= b);
  EXPECT_FALSE(DeepDicts(64, 1) < DeepDicts(64, 1));
}

TEST(ValueTest, UniquePtrRoundTripAndMoves) {
  std::unique_ptr<Value> heap = Value::ToUniquePtrValue(Value("moved"));
  EXPECT_EQ(*heap, Value("moved"));
  Value back = Value::FromUniquePtrValue(std::move(heap));
  EXPECT_EQ(back, Value("moved"));

  Value source = Dict({{"a", Value(1)}});
  Value target = std::move(source);
  EXPECT_EQ(target, Dict({{"a", Value(1)}}));
  // Only the type of the moved-from value is relied on here, not its contents.
  EXPECT_TRUE(source.is_dict());  // keeps its type
  Value assigned;
  assigned = std::move(target);
  EXPECT_EQ(assigned.FindIntKey("a"), 1);
}

// A null argument is reported as an ordinary failure, by `false` or a null result, and not by an
// exception.
TEST(ValueTest, SerializationEntryPointsRejectNull) {
  EXPECT_FALSE(Value(1).Serialize(nullptr));
  EXPECT_EQ(Value::Deserialize(nullptr), nullptr);
}

}  // namespace
}  // namespace lumo
