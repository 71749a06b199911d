#include "lumo/base/logging.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace lumo {
namespace {

TEST(LoggingTest, SmokeLogReachesSink) {
  std::vector<std::string> lines;
  SetLoggerSinks([&](std::string line) { lines.push_back(line); });
  LUMO_LOG(2, "value {} and {}", 5, std::string("x"));
  LUMO_LOG(1, "hidden");
  SetLoggerSinks(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("logging_test.cc("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("|value 5 and x\n"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].rfind("[INFO] tid:", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace lumo
