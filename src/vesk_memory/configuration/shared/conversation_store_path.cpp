#include "vesk_memory/configuration/shared/conversation_store_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_memory/configuration/shared/config_names.hpp"
#include "vesk_memory/configuration/shared/vocabulary.hpp"

namespace vesk_memory::builder {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view NON_EMPTY_MESSAGE = "conversation_store_path must be a non-empty string";
constexpr std::string_view NUL_MESSAGE = "conversation_store_path must not contain null bytes";
constexpr std::string_view TRAVERSAL_MESSAGE =
    "conversation_store_path must not contain path traversal segments";
constexpr std::string_view NOT_DIRECTORY_MESSAGE =
    "conversation_store_path parent must be a directory";
constexpr std::string_view NOT_WRITABLE_MESSAGE =
    "conversation_store_path parent directory is not writable";
constexpr std::string_view NOT_CREATABLE_MESSAGE =
    "conversation_store_path parent directory is not creatable";

// A path split the way the platform reads it: repeated separators and "." components dropped,
// ".." kept.
struct PathParts {
  bool absolute = false;
  std::vector<std::string> parts;

  fs::path to_path() const {
    std::string text = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) text += '/';
      text += parts[i];
    }
    if (text.empty()) text = ".";
    return fs::path(text);
  }

  // Without the last component; the root and "." are their own parents.
  PathParts parent() const {
    PathParts up = *this;
    if (!up.parts.empty()) up.parts.pop_back();
    return up;
  }
};

PathParts split_path(std::string_view text) {
  PathParts result;
  result.absolute = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") result.parts.emplace_back(part);
    start = end + 1;
  }
  return result;
}

[[noreturn]] void throw_os_error(int error_number, const fs::path& path) {
  const std::string message = "[Errno " + std::to_string(error_number) + "] " +
                              std::strerror(error_number) + ": " +
                              host::py_repr_text(path.string());
  if (error_number == EACCES || error_number == EPERM) throw host::PermissionError(message);
  throw host::OSError(message);
}

// stat(2) following links; nothing when the path is absent. Errors that only say "not there"
// (missing, a component that is no directory, a symlink loop) count as absence; any other
// error is raised.
std::optional<struct stat> stat_path(const fs::path& path) {
  // stat(2) would read only the text before a NUL.
  if (path.native().find('\0') != std::string::npos) throw host::ValueError(std::string(NUL_MESSAGE));
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return info;
  const int error_number = errno;
  if (error_number == ENOENT || error_number == ENOTDIR || error_number == ELOOP ||
      error_number == EBADF) {
    return std::nullopt;
  }
  throw_os_error(error_number, path);
}

bool is_existing_directory(const fs::path& path) {
  const auto info = stat_path(path);
  return info && S_ISDIR(info->st_mode);
}

// The access check of the process's real user, as the platform makes it.
bool is_writable(const fs::path& path) { return ::access(path.c_str(), W_OK) == 0; }

PathParts find_existing(PathParts current) {
  while (!stat_path(current.to_path()) && !current.parts.empty()) current = current.parent();
  return current;
}

}  // namespace

fs::path find_existing_parent_directory(const fs::path& path) {
  const fs::path reached = find_existing(split_path(path.native())).to_path();
  if (!is_existing_directory(reached)) throw host::ValueError(std::string(NOT_DIRECTORY_MESSAGE));
  return reached;
}

std::string validate_conversation_store_path(const host::Value& conversation_store_path) {
  if (!conversation_store_path.is_string()) throw host::ValueError(std::string(NON_EMPTY_MESSAGE));
  const std::string trimmed = host::py_strip(conversation_store_path.as_string());
  if (trimmed.empty()) throw host::ValueError(std::string(NON_EMPTY_MESSAGE));
  // No file name holds a NUL: the system calls below would read only the text before it and
  // check another path than the one stored.
  if (trimmed.find('\0') != std::string::npos) throw host::ValueError(std::string(NUL_MESSAGE));
  if (trimmed == IN_MEMORY_CONVERSATION_STORE_PATH) return trimmed;
  if (reads_as_in_memory_name(trimmed)) {
    throw host::ValueError("conversation_store_path " + host::py_repr_text(trimmed) +
                           " is not SQLite's in-memory name, which is '" +
                           std::string(IN_MEMORY_CONVERSATION_STORE_PATH) +
                           "' in lower case; write it so to keep the history in memory, or give a file path");
  }

  if (const std::optional<std::string> file = sqlite_uri_file_path(trimmed)) {
    throw host::ValueError("conversation_store_path " + host::py_repr_text(trimmed) +
                           " is an SQLite URI, and the history is opened as a plain file name, so a folder "
                           "'file:' would be made in the working directory; give the file's path (" +
                           host::py_repr_text(*file) + ")");
  }

  // Store what is checked: an unexpanded "~" would later be opened as a directory named "~"
  // under whatever the working directory is then.
  const std::string expanded = host::expand_user(trimmed);
  const PathParts parts = split_path(expanded);
  for (const auto& part : parts.parts) {
    if (part == "..") throw host::ValueError(std::string(TRAVERSAL_MESSAGE));
  }

  const PathParts parent = parts.parent();
  const fs::path parent_path = parent.to_path();
  if (const auto info = stat_path(parent_path)) {
    if (!S_ISDIR(info->st_mode)) throw host::ValueError(std::string(NOT_DIRECTORY_MESSAGE));
    if (!is_writable(parent_path)) throw host::ValueError(std::string(NOT_WRITABLE_MESSAGE));
    return expanded;
  }
  const fs::path ancestor = find_existing_parent_directory(parent_path);
  if (!is_writable(ancestor)) throw host::ValueError(std::string(NOT_CREATABLE_MESSAGE));
  return expanded;
}

}  // namespace vesk_memory::builder
