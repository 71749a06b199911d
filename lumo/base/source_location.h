#ifndef LUMO_BASE_SOURCE_LOCATION_H_
#define LUMO_BASE_SOURCE_LOCATION_H_

#include <string>

#include "lumo/base/atomic_sequence.h"
#include "lumo/base/export.h"
#include "lumo/base/system_util.h"

namespace lumo {

// The place in the code that created something: a posted task, a started
// timer. A small copyable value; the two names point at string literals of
// the calling code and are neither copied nor owned. Thread-safe like any
// immutable value.
class LUMO_EXPORT SourceLocation {
 public:
  // No names, line -1, no program counter.
  SourceLocation();
  SourceLocation(const char* function_name, const char* file_name,
                 int line_number, const void* program_counter);
  // Only a file and a program counter: no function name, line -1.
  SourceLocation(const char* file_name, const void* program_counter);
  // Inline and trivial: every post and every delayed-heap move copies one.
  SourceLocation(const SourceLocation& other) = default;
  SourceLocation& operator=(const SourceLocation& other) = default;

  // A location with the given names and line whose program counter is the
  // address this call returns to in its caller. Use LUMO_FROM_HERE rather
  // than calling it directly.
  static SourceLocation CreateFromHere(const char* function_name,
                                       const char* file_name, int line_number);
  // No names, line -1, the program counter of the caller.
  static SourceLocation Current();

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  const void* program_counter() const { return program_counter_; }

  // True when both the function name and the file name are known.
  bool has_source_info() const {
    return function_name_ != nullptr && file_name_ != nullptr;
  }

  // Locations are equal when they come from the same call site, that is when
  // their program counters are equal; names and lines are not compared.
  bool operator==(const SourceLocation& other) const {
    return program_counter_ == other.program_counter_;
  }
  bool operator!=(const SourceLocation& other) const {
    return !(*this == other);
  }

  // "function@file:line" when has_source_info(), otherwise "pc:" and the
  // program counter as %p renders it.
  std::string ToString() const;

 private:
  const char* function_name_ = nullptr;
  const char* file_name_ = nullptr;
  int line_number_ = -1;
  const void* program_counter_ = nullptr;
};

}  // namespace lumo

// The location of the statement that uses it: the enclosing function's name,
// the source file path, the line and the call site's program counter.
#define LUMO_FROM_HERE \
  ::lumo::SourceLocation::CreateFromHere(__func__, __FILE__, __LINE__)

// Short form of LUMO_FROM_HERE.
#define FROM_HERE LUMO_FROM_HERE

#endif  // LUMO_BASE_SOURCE_LOCATION_H_
