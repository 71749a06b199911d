/*
 * Builds SourceLocation values and renders them as text. Each factory reads its own return
 * address, so the stored program counter lies in whichever function called it, while ToString()
 * prefers the names to that address.
 */
#include "lumo/base/source_location.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace lumo {

SourceLocation::SourceLocation() = default;

SourceLocation::SourceLocation(const char* function_name, const char* file_name,
                               int line_number, const void* program_counter)
    : function_name_(function_name),
      file_name_(file_name),
      line_number_(line_number),
      program_counter_(program_counter) {}

// The line stays -1 and the function name null, so has_source_info() is false and ToString()
// prints the program counter even though a file is known.
SourceLocation::SourceLocation(const char* file_name,
                               const void* program_counter)
    : file_name_(file_name), program_counter_(program_counter) {}

// Both factories must stay real calls so that the return address names the
// call site.
__attribute__((noinline)) SourceLocation SourceLocation::CreateFromHere(
    const char* function_name, const char* file_name, int line_number) {
  return SourceLocation(
      function_name, file_name, line_number,
      __builtin_extract_return_addr(__builtin_return_address(0)));
}

__attribute__((noinline)) SourceLocation SourceLocation::Current() {
  return SourceLocation(
      nullptr, nullptr, -1,
      __builtin_extract_return_addr(__builtin_return_address(0)));
}

std::string SourceLocation::ToString() const {
  if (has_source_info()) {
    return absl::StrCat(function_name_, "@", file_name_, ":", line_number_);
  }
  return absl::StrFormat("pc:%p", program_counter_);
}

}  // namespace lumo
