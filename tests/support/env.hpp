// Scoped environment variables for tests: each change is undone when the fixture goes away.
//
//   test_support::ScopedEnv env{{"TZ", "America/New_York"}, {"MEM0_API_KEY", std::nullopt}};
//   env.set("OTHER", "1");
//   // ... on destruction every variable touched is back to its earlier value or unset state.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class ScopedEnv {
 public:
  // A value of std::nullopt unsets the variable.
  using Change = std::pair<std::string, std::optional<std::string>>;

  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<Change> changes);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void _remember(const std::string& name);

  // Each variable's state before its first change here, in the order first touched.
  std::vector<Change> _saved;
};

}  // namespace test_support
