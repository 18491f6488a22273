// A file known by what it is, not by how its path is spelt: two paths reach the same file when
// their device and inode match (a link, another spelling), and a path whose file was replaced
// names another file from then on.
//
//   std::optional<host::FileIdentity> before = host::file_identity(path);
//   ...
//   if (host::file_identity(path) != before) { /* removed, renamed or replaced */ }
//
// NOTE: thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

struct stat;

namespace host {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `path` reaches (links followed), or nullopt when there is none or it
// cannot be read (errno then says why).
std::optional<FileIdentity> file_identity(const std::string& path);

// The identity of the open descriptor `fd`'s file, or nullopt when it cannot be read.
std::optional<FileIdentity> descriptor_identity(int fd);

// The identity a status already read describes.
FileIdentity file_identity(const struct stat& status);

}  // namespace host
