// Internal to mem0; do not include directly.
//
// The record a restore leaves when it puts back one file of a store's pair (the store file and
// its history file) and not the other, so the next engine opened on the pair names it: the two
// files no longer hold the same moment. Kept outside both files, which stay their backups' bytes,
// in a small JSON file beside the store file, "<store file>-restored":
//
//   {"restored": "store", "file": "/var/lib/app/vectors.db", "backup": "/backups/vectors.db",
//    "restored_at": "2026-12-17T14:10:00Z", "device": 2049, "inode": 1311,
//    "other": {"file": "/var/lib/app/history.db", "device": 2049, "inode": 1207}}
//
//   // in the restore, before the copy's rename:
//   const auto whole = detail::record_pair_restore({.store = true, .file = target, ...});
//   // after it: if (whole) remove *whole
//   // at the engine's build:
//   detail::warn_unpaired_restore(store_file, history_file);
//
// Files are told by device and inode, not by the spelling of their path. The restored file is
// the copy renamed over it, so a restore stopped before its rename leaves a record that matches
// no file; the other file is the one found at restore time, so any restore of it since (which
// renames a new file there) ends the warning, even one that did not name the store. A restore of
// the other file that names the store removes the record. The record belongs to the pair it
// names: a history file shared by several stores is checked against the store named at its
// restore alone.
#pragma once

#include <optional>
#include <string>

namespace mem0::detail {

inline constexpr const char* STORE_RESTORE_RECORD_SUFFIX = "-restored";

// One file of a store's pair being restored.
struct PairRestore {
  bool store = false;  // the store file is restored, else its history file
  std::string file;    // the file replaced (not a link to it)
  std::string backup;  // as the caller named it
  std::string copy;    // the copy about to be renamed over `file`
  std::string other;   // the other file of the pair; empty when not known
};

// Before the copy's rename over the file. When the other file of the pair was restored before,
// its record standing and that file still the restore's copy, the pair is whole again once the
// copy is in place: answers the record, to be removed after the rename. Otherwise writes the
// record of this restore (replacing an earlier one) and answers nothing; where the other file is
// not known or does not exist, writes none and says so in a warning
// (`database_restore_pair_unknown`), answering an earlier record of the store, which the rename
// leaves behind. host::OSError naming the record when it cannot be written.
std::optional<std::string> record_pair_restore(const PairRestore& restore);

// At the build of an engine on the store file `store_file` and the history file `history_file`
// (":memory:" for none): when the record beside the store says one of these two files was
// restored and the other is still the file that restore left as it was, logs one warning
// (`database_restore_unpaired`) naming both files, the backup, the time, what to restore and how
// the warning ends. Reads nothing when there is no record; a record that cannot be read is named
// in a warning (`database_restore_record_unreadable`) and ignored. Never throws a library error;
// std::bad_alloc (and cancellation) pass on, as the build they happen in fails with them.
void warn_unpaired_restore(const std::string& store_file, const std::string& history_file);

}  // namespace mem0::detail
