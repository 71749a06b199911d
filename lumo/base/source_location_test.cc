#include "lumo/base/source_location.h"

#include <cstring>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"

namespace lumo {
namespace {

TEST(SourceLocationTest, DefaultIsEmpty) {
  SourceLocation location;
  EXPECT_EQ(location.function_name(), nullptr);
  EXPECT_EQ(location.file_name(), nullptr);
  EXPECT_EQ(location.line_number(), -1);
  EXPECT_EQ(location.program_counter(), nullptr);
  EXPECT_FALSE(location.has_source_info());
  EXPECT_EQ(location.ToString(),
            absl::StrFormat("pc:%p", static_cast<const void*>(nullptr)));
}

TEST(SourceLocationTest, Constructors) {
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
  const int line = __LINE__ + 1;
  SourceLocation location = LUMO_FROM_HERE;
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
  std::vector<SourceLocation> same_site;
  for (int i = 0; i < 2; ++i) same_site.push_back(LUMO_FROM_HERE);
  EXPECT_EQ(same_site[0], same_site[1]);

  // Same names and line, two call sites.
  SourceLocation a = SourceLocation::CreateFromHere("f", "x.cc", 1);
  SourceLocation b = SourceLocation::CreateFromHere("f", "x.cc", 1);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a == b);

  // Different names from one call site still compare equal.
  std::vector<SourceLocation> renamed;
  const char* names[] = {"first", "second"};
  for (const char* name : names) {
    renamed.push_back(SourceLocation::CreateFromHere(name, "y.cc", 7));
  }
  EXPECT_EQ(renamed[0], renamed[1]);
  EXPECT_STRNE(renamed[0].function_name(), renamed[1].function_name());
}

TEST(SourceLocationTest, CurrentHasOnlyAProgramCounter) {
  std::vector<SourceLocation> locations;
  for (int i = 0; i < 2; ++i) locations.push_back(SourceLocation::Current());
  EXPECT_EQ(locations[0].function_name(), nullptr);
  EXPECT_EQ(locations[0].file_name(), nullptr);
  EXPECT_EQ(locations[0].line_number(), -1);
  EXPECT_NE(locations[0].program_counter(), nullptr);
  EXPECT_EQ(locations[0], locations[1]);
  EXPECT_NE(locations[0], SourceLocation::Current());
  EXPECT_EQ(locations[0].ToString(),
            absl::StrFormat("pc:%p", locations[0].program_counter()));
}

TEST(SourceLocationTest, ProgramCounterIsPerCallSite) {
  std::vector<const void*> pcs;
  for (int i = 0; i < 2; ++i) pcs.push_back(GetProgramCounter());
  EXPECT_NE(pcs[0], nullptr);
  EXPECT_EQ(pcs[0], pcs[1]);
  EXPECT_NE(pcs[0], GetProgramCounter());
}

}  // namespace
}  // namespace lumo
