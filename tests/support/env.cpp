/*
 * Changes the process environment and undoes it on destruction: set and unset first pass the name
 * to _remember, whose saved states the destructor writes back.
 */
#include "support/env.hpp"

#include <algorithm>
#include <cstdlib>

namespace test_support {

ScopedEnv::ScopedEnv(std::initializer_list<Change> changes) {
  for (const auto& [name, value] : changes) {
    if (value) {
      set(name, *value);
    } else {
      unset(name);
    }
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  // Must precede setenv, or the new value would be saved as the old one.
  _remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  _remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

void ScopedEnv::_remember(const std::string& name) {
  const bool seen = std::any_of(_saved.begin(), _saved.end(),
                                [&](const Change& change) { return change.first == name; });
  // After A=1 then A=2, a second entry would hold 1, not the original.
  if (seen) return;
  const char* current = std::getenv(name.c_str());
  // Copied because a later setenv may invalidate getenv's pointer; nullopt keeps unset distinct
  // from empty.
  _saved.emplace_back(name, current ? std::optional<std::string>(current) : std::nullopt);
}

}  // namespace test_support
