/*
 * Checks how locations are built, compared and printed. Program counters depend on where a call is
 * compiled, so the tests that need a repeatable one go through noinline helpers, each holding a
 * single call; calling a helper twice gives equal addresses, while a call written directly in a
 * test gives a different one. The constructor and formatting tests use the address of a local
 * variable instead.
 */
#include "lumo/base/source_location.h"

#include <cstdint>
#include <string>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"

namespace lumo {
namespace {

// Each helper is one call site, however the optimiser treats the callers.
// The empty asm after the call keeps it from becoming a tail call, which
// would make the return address that of the helper's caller.
__attribute__((noinline)) SourceLocation FromHereAtOneSite() {
  SourceLocation location = LUMO_FROM_HERE;
  asm volatile("" ::: "memory");
  return location;
}

// The name varies while the call site stays fixed, which lets a test give one program counter two
// different names.
__attribute__((noinline)) SourceLocation CreateAtOneSite(const char* name) {
  SourceLocation location = SourceLocation::CreateFromHere(name, "y.cc", 7);
  asm volatile("" ::: "memory");
  return location;
}

__attribute__((noinline)) SourceLocation CurrentAtOneSite() {
  SourceLocation location = SourceLocation::Current();
  asm volatile("" ::: "memory");
  return location;
}

__attribute__((noinline)) const void* ProgramCounterAtOneSite() {
  const void* pc = GetProgramCounter();
  asm volatile("" ::: "memory");
  return pc;
}

TEST(SourceLocationTest, DefaultIsEmpty) {
  SourceLocation location;
  EXPECT_EQ(location.function_name(), nullptr);
  EXPECT_EQ(location.file_name(), nullptr);
  EXPECT_EQ(location.line_number(), -1);
  EXPECT_EQ(location.program_counter(), nullptr);
  EXPECT_FALSE(location.has_source_info());
  // The expected text goes through the same %p formatting, so the test does not depend on how a
  // null pointer is spelled.
  EXPECT_EQ(location.ToString(),
            absl::StrFormat("pc:%p", static_cast<const void*>(nullptr)));
}

TEST(SourceLocationTest, Constructors) {
  // A local's address serves as the program counter: the value is only stored, compared and
  // printed, never dereferenced.
  int anchor = 0;
  const void* pc = &anchor;
  SourceLocation full("Run", "task.cc", 42, pc);
  EXPECT_STREQ(full.function_name(), "Run");
  EXPECT_STREQ(full.file_name(), "task.cc");
  EXPECT_EQ(full.line_number(), 42);
  EXPECT_EQ(full.program_counter(), pc);

  SourceLocation file_only("task.cc", pc);
  EXPECT_EQ(file_only.function_name(), nullptr);
  EXPECT_STREQ(file_only.file_name(), "task.cc");
  EXPECT_EQ(file_only.line_number(), -1);
  EXPECT_EQ(file_only.program_counter(), pc);

  SourceLocation copy(full);
  EXPECT_STREQ(copy.function_name(), "Run");
  EXPECT_EQ(copy.program_counter(), pc);
  SourceLocation assigned;
  assigned = file_only;
  EXPECT_STREQ(assigned.file_name(), "task.cc");
  EXPECT_EQ(assigned.line_number(), -1);
}

// Either name missing is enough to fall back to the "pc:" form: one case has a function without a
// file, another a file without a function. With both names present the line is printed even when
// it is -1, and the program counter is ignored even when null.
TEST(SourceLocationTest, ToStringForms) {
  int anchor = 0;
  const void* pc = &anchor;
  struct Case {
    SourceLocation location;
    std::string want;
  } cases[] = {
      {SourceLocation("PushTask", "lumo/task/task_queue.cc", 88, pc),
       "PushTask@lumo/task/task_queue.cc:88"},
      {SourceLocation("Stop", "t.cc", -1, nullptr), "Stop@t.cc:-1"},
      {SourceLocation("OnlyFunction", nullptr, 3, pc),
       absl::StrFormat("pc:%p", pc)},
      {SourceLocation("file.cc", pc), absl::StrFormat("pc:%p", pc)},
      {SourceLocation(), absl::StrFormat("pc:%p", nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.location.ToString(), c.want);
}

TEST(SourceLocationTest, FromHereNamesTheStatement) {
  // Holds only while the macro stays on the very next line; a line inserted between them breaks
  // the check below.
  const int line = __LINE__ + 1;
  SourceLocation location = LUMO_FROM_HERE;
  // __func__ is expanded in the same function body here and inside the macro, so the two strings
  // match whatever name the test framework gives that body.
  EXPECT_STREQ(location.function_name(), __func__);
  EXPECT_STREQ(location.file_name(), __FILE__);
  EXPECT_EQ(location.line_number(), line);
  EXPECT_NE(location.program_counter(), nullptr);
  EXPECT_TRUE(location.has_source_info());
  EXPECT_EQ(location.ToString(),
            absl::StrFormat("%s@%s:%d", __func__, __FILE__, line));
  SourceLocation short_form = FROM_HERE;
  EXPECT_EQ(short_form.line_number(), __LINE__ - 1);
}

TEST(SourceLocationTest, EqualityIsByCallSite) {
  EXPECT_EQ(FromHereAtOneSite(), FromHereAtOneSite());
  // EXPECT_EQ uses operator== and EXPECT_NE uses operator!=, so the opposite operator is asserted
  // separately for the same pair.
  EXPECT_FALSE(FromHereAtOneSite() != FromHereAtOneSite());

  // Same names and line, two call sites.
  SourceLocation a = SourceLocation::CreateFromHere("f", "x.cc", 1);
  SourceLocation b = SourceLocation::CreateFromHere("f", "x.cc", 1);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a == b);

  // Different names from one call site still compare equal.
  SourceLocation first = CreateAtOneSite("first");
  SourceLocation second = CreateAtOneSite("second");
  EXPECT_EQ(first, second);
  EXPECT_STRNE(first.function_name(), second.function_name());
}

TEST(SourceLocationTest, CurrentHasOnlyAProgramCounter) {
  SourceLocation location = CurrentAtOneSite();
  EXPECT_EQ(location.function_name(), nullptr);
  EXPECT_EQ(location.file_name(), nullptr);
  EXPECT_EQ(location.line_number(), -1);
  EXPECT_NE(location.program_counter(), nullptr);
  EXPECT_EQ(location, CurrentAtOneSite());
  // This direct call returns into the test body, not into the helper, so its program counter
  // differs although the names and line are the same.
  EXPECT_NE(location, SourceLocation::Current());
  EXPECT_EQ(location.ToString(),
            absl::StrFormat("pc:%p", location.program_counter()));
}

TEST(SourceLocationTest, ProgramCounterIsPerCallSite) {
  const void* pc = ProgramCounterAtOneSite();
  EXPECT_NE(pc, nullptr);
  EXPECT_EQ(pc, ProgramCounterAtOneSite());
  EXPECT_NE(pc, GetProgramCounter());
}

// The program counter lies inside the function that made the location.
TEST(SourceLocationTest, ProgramCounterIsInTheCallingFunction) {
  // A return address follows the call instruction, so it is strictly above the function's entry.
  // The 4096 bytes are a loose upper bound on the helper's size, not its real length.
  auto begin = reinterpret_cast<uintptr_t>(&FromHereAtOneSite);
  auto pc = reinterpret_cast<uintptr_t>(FromHereAtOneSite().program_counter());
  EXPECT_GT(pc, begin);
  EXPECT_LT(pc, begin + 4096);
}

}  // namespace
}  // namespace lumo
