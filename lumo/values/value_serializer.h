#ifndef LUMO_VALUES_VALUE_SERIALIZER_H_
#define LUMO_VALUES_VALUE_SERIALIZER_H_

#include <memory>
#include <string>

#include "lumo/base/export.h"

namespace lumo {

class Value;

// Turns a Value tree into some byte form. An implementation decides where
// the bytes go; one thread at a time.
class LUMO_EXPORT ValueSerializer {
 public:
  virtual ~ValueSerializer();

  // Writes `root`; false when the implementation could not.
  virtual bool Serialize(const Value& root) = 0;
};

// Reads Value trees back from some byte form; one thread at a time.
class LUMO_EXPORT ValueDeserializer {
 public:
  virtual ~ValueDeserializer();

  // The next value, or null on failure. An implementation may report why
  // through `error_code` and `error_str`; either may be null.
  virtual std::unique_ptr<Value> Deserialize(int* error_code,
                                             std::string* error_str) = 0;

  // True for the codes 1 to 999, which report bad input data; other non-zero
  // codes report other failures.
  static bool ErrorCodeIsDataError(int code);
};

}  // namespace lumo

#endif  // LUMO_VALUES_VALUE_SERIALIZER_H_
