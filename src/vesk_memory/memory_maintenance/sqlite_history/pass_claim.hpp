// HistoryPassClaim: this process's one retention pass of a history file at a time.
//
//   std::optional<HistoryPassClaim> claim = HistoryPassClaim::take(path);
//   if (!claim) return skipped();   // another pass of this process is on the same file
//   ...                             // the pass; the claim is given back when it goes
//
// The file is known by its device and inode, whatever name reaches it (a link, a relative path,
// a folder's other spelling); a path that names no file yet is known by its spelling. A pass
// that outlives its manager (a replaced manager's busy pass) still holds its file.
// NOTE: thread-safe.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "host/file_identity.hpp"

namespace vesk_memory::memory_maintenance {

class HistoryPassClaim {
 public:
  // The file's identity: (device, inode), or the spelling of a path that names no file.
  using FileKey = std::variant<host::FileIdentity, std::string>;

  // The claim on the file at `path`, or nothing while another claim of this process holds it.
  static std::optional<HistoryPassClaim> take(const std::string& path);

  HistoryPassClaim(HistoryPassClaim&& other) noexcept : _key(std::move(other._key)) { other._key.reset(); }
  HistoryPassClaim& operator=(HistoryPassClaim&&) = delete;
  HistoryPassClaim(const HistoryPassClaim&) = delete;
  HistoryPassClaim& operator=(const HistoryPassClaim&) = delete;
  ~HistoryPassClaim();

 private:
  explicit HistoryPassClaim(FileKey key) : _key(std::move(key)) {}

  std::optional<FileKey> _key;  // empty once moved from
};

}  // namespace vesk_memory::memory_maintenance
