/*
 * Defines both interfaces' destructors out of line and classes codes 1 to 999 as data errors.
 */
#include "lumo/values/value_serializer.h"

namespace lumo {

ValueSerializer::~ValueSerializer() = default;

ValueDeserializer::~ValueDeserializer() = default;

bool ValueDeserializer::ErrorCodeIsDataError(int code) {
  return code >= 1 && code <= 999;
}

}  // namespace lumo
