#ifndef LUMO_VALUES_TESTING_VALUE_LITERALS_H_
#define LUMO_VALUES_TESTING_VALUE_LITERALS_H_

#include <initializer_list>
#include <string>
#include <utility>

#include "lumo/values/value.h"

namespace lumo {
namespace testing {

// {a: {x: 1}, b: 2}-style dictionary literals are built with these. The
// entry's value is mutable so that it can be moved out of the initializer
// list.
struct Entry {
  std::string key;
  mutable Value value;
};

inline Value Dict(std::initializer_list<Entry> entries) {
  Value dict(Value::Type::DICTIONARY);
  for (const Entry& entry : entries) {
    dict.SetKey(entry.key, std::move(entry.value));
  }
  return dict;
}

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_VALUES_TESTING_VALUE_LITERALS_H_
