// Validation of the conversation-store path before the builder stores it as the backend option
// "history_db_path".
//
//   std::string path = validate_conversation_store_path("  ~/memories/history.db ");
//   // "/home/me/memories/history.db": trimmed, the leading "~" expanded
//   validate_conversation_store_path(":memory:");   // the in-memory store, no disk check
//
// The checks only read filesystem metadata: nothing is created, and the target file itself is
// not examined. The answer reflects the filesystem at the moment of the call.
// Do not include directly; include "vesk_memory/configuration/shared.hpp".
#pragma once

#include <filesystem>
#include <string>

#include "host/value.hpp"

namespace vesk_memory::builder {

// The path to store: `conversation_store_path` trimmed, with a leading "~" or "~user" expanded
// to that home directory, so what is stored is exactly what was checked. ":memory:" (exactly,
// after trimming) is returned with no further check.
// Throws ValueError, checking in this order:
//   "conversation_store_path must be a non-empty string": not text, or blank;
//   "conversation_store_path must not contain null bytes": a NUL anywhere in the text;
//   "conversation_store_path 'file:/x/h.db' is an SQLite URI, ...": the scheme "file:", in any
//       letter case (SQLite's in-memory name in another case is refused likewise);
//   "conversation_store_path must not contain path traversal segments": a ".." segment
//       (checked before any filesystem query; "..x" and "..." are ordinary names);
//   "conversation_store_path parent must be a directory": the parent, or its nearest existing
//       ancestor when the parent is missing, is not a directory;
//   "conversation_store_path parent directory is not writable": the existing parent may not be
//       written by the process's real user (access(2), W_OK);
//   "conversation_store_path parent directory is not creatable": the parent is missing and its
//       nearest existing ancestor may not be written.
// A filesystem query failing for another reason than absence throws host::PermissionError or
// host::OSError.
// NOTE: a process running as root passes every write-access check.
std::string validate_conversation_store_path(const host::Value& conversation_store_path);

// The nearest existing path at or above `path` (following symbolic links), walking up until
// one exists or the path is its own parent (the root, or "." for a relative path).
// Throws ValueError "conversation_store_path parent must be a directory" when the path reached
// is not a directory, "conversation_store_path must not contain null bytes" for a path
// holding a NUL.
std::filesystem::path find_existing_parent_directory(const std::filesystem::path& path);

}  // namespace vesk_memory::builder
