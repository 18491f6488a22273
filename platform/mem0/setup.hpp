// The memory library's local set-up and its user id.
//
//   mem0::ensure_setup();                              // first use: setup_config() once
//   std::optional<std::string> id = mem0::get_user_id();
//
// Nothing here touches the network or the file system, and nothing runs when the library is
// loaded: a client calls ensure_setup() when it is first built.
#pragma once

#include <optional>
#include <string>

namespace mem0 {

// Prepares the library's local settings. There is nothing to read or write beyond marking
// the library set up; the result is meant to be ignored.
void setup_config();

// Runs setup_config() once per process, on the first call; later calls do nothing.
// Thread-safe.
void ensure_setup();

// How many times setup_config() has run in this process (for tests).
int setup_config_runs() noexcept;

// The library's user id, or nothing when none is set (the default). Thread-safe.
std::optional<std::string> get_user_id();

// Sets the value get_user_id() returns (nothing clears it) and returns the one it replaces,
// so a caller can put back exactly what was there.
std::optional<std::string> set_user_id(std::optional<std::string> user_id);

}  // namespace mem0
