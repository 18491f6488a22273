// Environment variables, read at the moment of the call (never cached).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {

// The variable's value, or nothing when it is unset. A set-but-empty variable gives "".
std::optional<std::string> getenv(std::string_view name);

// `path` with a leading "~" or "~user" replaced by that user's home directory ($HOME, else the
// password database, for "~"), as a shell expands it; any other path, or an unknown user, is
// returned unchanged. The one rule of every path setting the library reads.
std::string expand_user(const std::string& path);

// Whether an optional text holds a non-empty value ("empty counts as missing").
inline bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace host
