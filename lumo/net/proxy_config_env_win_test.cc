#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "lumo/base/internal/windows_include.h"
#include "lumo/net/proxy_config_env.h"

namespace lumo {
namespace {

// Sets a variable of this process for one test and removes it afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    EXPECT_TRUE(SetEnvironmentVariableW(name, value));
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// Windows finds variables whatever the case of their names; the lookup
// takes only the exact name, so that HTTP_PROXY is never read for
// http_proxy. The UTF-16 value comes back as UTF-8.
TEST(ProcessEnvironmentLookupWinTest, NamesAreExactAndValuesUTF8) {
  const ScopedVariable variable(L"lumo_probe_proxy_7c1d",
                                L"http://caf\u00e9.lan:8080");
  const EnvironmentLookup lookup = ProcessEnvironmentLookup();
  EXPECT_EQ(lookup("lumo_probe_proxy_7c1d"),
            std::optional<std::string>("http://caf\xc3\xa9.lan:8080"));
  ASSERT_NE(GetEnvironmentVariableW(L"LUMO_PROBE_PROXY_7C1D", nullptr, 0), 0u)
      << "the system itself finds the name in any case";
  EXPECT_EQ(lookup("LUMO_PROBE_PROXY_7C1D"), std::nullopt);
  EXPECT_EQ(lookup("lumo_probe_proxy_7c1"), std::nullopt);
  EXPECT_EQ(lookup("lumo_probe_proxy_7c1d_"), std::nullopt);
}

}  // namespace
}  // namespace lumo
