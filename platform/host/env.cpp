/*
 * Looks up environment variables and home directories afresh at the call, and builds on both to
 * expand a leading "~" or "~user" in a path.
 */
#include "host/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace host {

std::optional<std::string> getenv(std::string_view name) {
  // The temporary string supplies the terminating null that a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace {

// The home directory of the current user: $HOME, else the password database; nothing when
// neither knows.
std::optional<std::string> current_home() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  if (const passwd* entry = ::getpwuid(::getuid())) return std::string(entry->pw_dir);
  return std::nullopt;
}

}  // namespace

std::string expand_user(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const std::size_t slash = path.find('/');
  const std::size_t name_end = slash == std::string::npos ? path.size() : slash;
  // For "~user/x" the slash is at 5, so this takes "user" and "/x" is kept; for "~/x" it is empty.
  const std::string user = path.substr(1, name_end - 1);
  std::optional<std::string> home;
  if (user.empty()) {
    home = current_home();
  } else if (const passwd* entry = ::getpwnam(user.c_str())) {
    home = std::string(entry->pw_dir);
  }
  if (!home) return path;
  while (home->size() > 1 && home->back() == '/') home->pop_back();
  if (*home == "/" && name_end < path.size()) home->clear();  // avoid "//rest"
  std::string expanded = *home + path.substr(name_end);
  // With HOME set to "" and the path "~" nothing is left, so the root is returned.
  return expanded.empty() ? "/" : expanded;
}

}  // namespace host
