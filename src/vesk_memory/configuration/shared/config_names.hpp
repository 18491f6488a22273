// The names a configuration may use, and the one refusal of a name it may not: the
// configuration check (builder/config_checks) and the builder's build() both read them here, so
// a slip is named the same way whichever of them meets it first.
//
//   refuse_unknown_section_names(payload);   // "memory_stor: unknown section (did you mean 'memory_store'?)"
//   closest_known_name("colection_name", {"collection_name", "host"})   == "collection_name"
//   reads_as_in_memory_name(":MEMORY:")   == true
//   sqlite_uri_file_path("file:/x/m.db?mode=ro")   == "/x/m.db"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/value.hpp"

namespace vesk_memory::builder {

// The known name closest to `name` by edit distance (a swap of two neighbours counts as one
// edit), when it is near enough to be a slip: at most a third of the name's length, and at
// least one edit allowed. Empty when none is. Case counts as a difference.
std::string closest_known_name(std::string_view name, const std::vector<std::string>& known);

// Raises the configuration check's MemoryConfigurationError: message "<path>: <message>",
// debug_info {"class_name": "MemoryConfigurationError", "operation": "memory.check_config",
// "key": path, "problem": problem, and "suggestion" when one is given}.
[[noreturn]] void refuse_configuration(const std::string& path, std::string_view problem, std::string message,
                                       const std::string& suggestion = {});

// refuse_configuration for the name `name` at `path` that is none of `known`, `what` saying
// what it was taken for ("unknown section"): "(did you mean 'x'?)" when a known name is near,
// else "; known: a, b, c".
[[noreturn]] void refuse_unknown_name(const std::string& path, std::string_view problem, std::string what,
                                      std::string_view name, const std::vector<std::string>& known);

// The section names of a payload in the public shape: memory_store, embedding, llm, reranker.
const std::vector<std::string>& public_section_names();

// Refuses, with problem "unknown_section", the first name of the map `payload` that is not a
// public section name: nothing would read that section, and the one meant would be missing.
void refuse_unknown_section_names(const host::Value& payload);

// Whether `path` is SQLite's in-memory name ":memory:" written in another letter case
// (":MEMORY:"): SQLite takes only the lower-case name for memory and would make a file of it.
bool reads_as_in_memory_name(std::string_view path);

// The file an SQLite URI names ("file:/x/m.db?mode=ro" and "file:///x/m.db" name "/x/m.db"),
// or nothing when `path` is no such URI (its scheme "file:" in any letter case). The stores open
// plain file names: a URI would be read as a relative path, a folder "file:" made in the working
// directory and the file written there.
std::optional<std::string> sqlite_uri_file_path(std::string_view path);

}  // namespace vesk_memory::builder
