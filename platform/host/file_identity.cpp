/*
 * Turns stat and fstat results into device and inode pairs, both lookups sharing one conversion.
 */
#include "host/file_identity.hpp"

#include <sys/stat.h>

namespace host {

FileIdentity file_identity(const struct stat& status) {
  // The widths of st_dev and st_ino vary by platform, hence the casts.
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return file_identity(status);
}

std::optional<FileIdentity> descriptor_identity(int fd) {
  struct stat status {};
  // A closed descriptor fails here with EBADF, giving nullopt.
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return file_identity(status);
}

}  // namespace host
