/*
 * Remembers that only one file of a store and history pair was restored, and warns at a later open
 * while that is still so. record_pair_restore() runs once the restored copy exists but before it
 * takes the file's place; it writes a small JSON record beside the store file, or returns the path
 * of a record that this restore makes out of date. warn_unpaired_restore() reads the record and
 * compares the two files with it. Files are told apart by device and inode, so a file replaced
 * since no longer matches. Both functions derive the record's path from the resolved store file,
 * whichever file was restored.
 */
#include "mem0/vector_stores/restore_record.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "host/clock.hpp"
#include "host/errors.hpp"
#include "host/file_identity.hpp"
#include "host/json.hpp"
#include "host/library_cause.hpp"
#include "host/time.hpp"
#include "vesk_core/logging.hpp"

namespace mem0::detail {
namespace {

namespace fs = std::filesystem;

// A record is a few hundred bytes: anything much larger is not one.
constexpr std::uintmax_t RESTORE_RECORD_MAX_BYTES = 64 * 1024;

// The logger is fetched on first use, not during the program's static initialization, and the
// initialization of a local static is thread-safe.
const auto& restore_record_logger() {
  static const auto logger = vesk_core::LoggerManager().get_logger("mem0.vector_stores.restore_record");
  return logger;
}

// Only the identity takes part in comparisons; the path is stored as information, so the same file
// reached by another name still matches.
struct RecordedFile {
  std::string file;
  host::FileIdentity identity;
};

// An unnamed file and one whose identity cannot be had give the same empty answer;
// record_pair_restore() tells the two apart again only for the wording of its warning.
std::optional<RecordedFile> identity_of(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const std::optional<host::FileIdentity> identity = host::file_identity(path);
  if (!identity) return std::nullopt;
  return RecordedFile{path, *identity};
}

// A file with no identity matches nothing, so a missing file never counts as the recorded one.
bool same_file(const std::optional<RecordedFile>& a, const RecordedFile& b) { return a && a->identity == b.identity; }

// The file `path` names, links resolved where it exists: where a restore through a link writes.
std::string resolved(const std::string& path) {
  // The error_code overload keeps a path that cannot be resolved from throwing; it is then used as
  // given. Parts that do not exist yet are allowed, so a store file about to be restored still
  // gets a record path.
  std::error_code unresolved;
  const fs::path canonical = fs::weakly_canonical(path, unresolved);
  return unresolved ? path : canonical.string();
}

std::string record_path_of(const std::string& store_file) { return resolved(store_file) + STORE_RESTORE_RECORD_SUFFIX; }

// The restored file's identity is that of the copy which takes its place, while other is the
// partner as it stood at that moment. The record holds only as long as both still match.
struct RestoreRecord {
  bool store = false;  // the store file was restored, else the history file
  RecordedFile restored;
  std::string backup;
  std::string restored_at;
  RecordedFile other;
};

host::Json recorded_file_json(const RecordedFile& file) {
  return host::Json{{"file", file.file}, {"device", file.identity.device}, {"inode", file.identity.inode}};
}

// Serves both the top level of a record, which describes the restored file, and its nested "other"
// object, since the two use the same three keys.
std::optional<RecordedFile> recorded_file_of(const host::Json& json) {
  if (!json.is_object()) return std::nullopt;
  const auto file = json.find("file");
  const auto device = json.find("device");
  const auto inode = json.find("inode");
  // The types are checked before get() is called: a negative or fractional number is refused here
  // instead of being converted into some other identity.
  if (file == json.end() || !file->is_string() || device == json.end() || !device->is_number_unsigned() ||
      inode == json.end() || !inode->is_number_unsigned())
    return std::nullopt;
  return RecordedFile{file->get<std::string>(), {device->get<std::uint64_t>(), inode->get<std::uint64_t>()}};
}

// The record at `path`, or the reason it cannot be read (std::nullopt and an empty reason when
// there is none).
std::optional<RestoreRecord> read_record(const std::string& path, std::string& unreadable) {
  // The size is checked before reading, so a huge file that happens to have this name is not
  // loaded into memory.
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) {
    // A missing record is the normal case and leaves the reason untouched, so callers must pass in
    // an empty string to tell it from an unreadable one.
    if (error != std::errc::no_such_file_or_directory) unreadable = "it cannot be read (" + error.message() + ")";
    return std::nullopt;
  }
  if (size > RESTORE_RECORD_MAX_BYTES) {
    unreadable = "it holds " + std::to_string(size) + " bytes, far more than a record";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file that could not be opened has its fail bit set and is neither good nor at its end.
  if (!in.good() && !in.eof()) {
    unreadable = "it cannot be read";
    return std::nullopt;
  }
  // With exceptions turned off, malformed text gives a discarded value that is no object, so
  // damaged JSON ends in the same refusal below as a record lacking a field.
  const host::Json json = host::Json::parse(text, nullptr, false);
  const auto text_at = [&](const char* key) -> std::optional<std::string> {
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const std::optional<RecordedFile> restored = json.is_object() ? recorded_file_of(json) : std::nullopt;
  // Indexing a const object with an absent key is not checked by the library, so contains() has to
  // come first.
  const std::optional<RecordedFile> other =
      json.is_object() && json.contains("other") ? recorded_file_of(json["other"]) : std::nullopt;
  const std::optional<std::string> kind = json.is_object() ? text_at("restored") : std::nullopt;
  if (!restored || !other || !kind || (*kind != "store" && *kind != "history")) {
    unreadable = "it is not a restore record of the library (damaged, or written by hand)";
    return std::nullopt;
  }
  RestoreRecord record{.store = *kind == "store", .restored = *restored, .other = *other};
  // The backup name and the time serve only the wording of the warning, so a record without them
  // is still usable.
  record.backup = text_at("backup").value_or("an unnamed backup");
  record.restored_at = text_at("restored_at").value_or("an unrecorded time");
  return record;
}

// The restored_file argument is only for the error messages. Any failure throws before the record
// at path has been touched, so an earlier one survives.
void write_record(const std::string& path, const RestoreRecord& record, const std::string& restored_file) {
  host::Json json{{"restored", record.store ? "store" : "history"},
                  {"file", record.restored.file},
                  {"backup", record.backup},
                  {"restored_at", record.restored_at},
                  {"device", record.restored.identity.device},
                  {"inode", record.restored.identity.inode},
                  {"other", recorded_file_json(record.other)}};
  std::string text;
  try {
    text = json.dump() + "\n";
  } catch (const host::Json::exception&) {
    // A path that is no UTF-8 text: written with its bytes replaced, still told by its identity.
    text = json.dump(-1, ' ', false, host::Json::error_handler_t::replace) + "\n";
  }
  // Written whole beside it and renamed over it: a record is the earlier one or this one.
  const std::string writing = path + ".writing";
  {
    // The inner block closes the stream before the rename, which some platforms refuse for an open
    // file.
    std::ofstream out(writing, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing pushes the buffered bytes out now, so that a full disk shows in the stream's state
    // checked next instead of going unnoticed when it closes.
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(writing, ignored);
      throw host::in_own_words(host::OSError("Cannot restore " + restored_file + ": writing the record " + path +
                                             " failed; the file kept its earlier state"));
    }
  }
  std::error_code error;
  fs::rename(writing, path, error);
  if (error) {
    // This reuses error and so overwrites the rename's code, which the message does not need;
    // failing to remove the leftover is ignored.
    fs::remove(writing, error);
    throw host::in_own_words(host::OSError("Cannot restore " + restored_file + ": writing the record " + path +
                                           " failed; the file kept its earlier state"));
  }
}

const char* kind_name(bool store) { return store ? "store file" : "history file"; }

}  // namespace

// A returned path names a record that no longer applies once this restore is done; nothing here
// deletes it. An empty result means a new record was written, or there is none to drop. The record
// matches later only if the copy itself becomes the file, as a rename does: copying its bytes into
// another file would give a different inode.
std::optional<std::string> record_pair_restore(const PairRestore& restore) {
  // When the history is restored, the store is the other file and may be unnamed; the path is then
  // empty and no record can be located.
  const std::string store_file = restore.store ? restore.file : restore.other.empty() ? "" : resolved(restore.other);
  const std::optional<RecordedFile> other = identity_of(restore.store ? restore.other : store_file);
  if (!other) {
    const std::string cause =
        restore.other.empty()
            ? std::string("its ") + kind_name(!restore.store) + " was not named (RestoredFile::other_file)" +
                  (restore.store ? " and the store file records none" : "")
            : std::string("its ") + kind_name(!restore.store) + " " + restore.other + " does not exist";
    restore_record_logger()->warning(
        "database_restore_pair_unknown file=%s cause=%s, so a %s not restored from the same backup set is not named at "
        "the next open: restore it from the backup taken with %s",
        restore.file.c_str(), cause.c_str(), kind_name(!restore.store), restore.backup.c_str());
    // Past this point the store's path is known even though the partner's identity is not, so an
    // earlier record can still be found.
    if (store_file.empty()) return std::nullopt;
    // An earlier record of this store describes the file this restore replaces.
    std::error_code missing;
    const std::string path = record_path_of(store_file);
    // The error_code overload makes a failed check count as no record instead of throwing.
    return fs::exists(path, missing) ? std::optional<std::string>(path) : std::nullopt;
  }
  const std::string path = record_path_of(store_file);
  std::string unreadable;
  // For example, restoring the history to H2 records H2 as restored; restoring the store while H2
  // is still in place finds the kinds different and the identity equal, so the pair is whole.
  // Restoring the history a second time finds the same kind and writes a new record. An unreadable
  // record counts as none and is replaced.
  if (const std::optional<RestoreRecord> earlier = read_record(path, unreadable)) {
    // The other file was restored before and is still that restore's copy: with this one, the
    // pair is whole, whatever this file was then (a history file found elsewhere, say).
    if (earlier->store != restore.store && same_file(other, earlier->restored)) return path;
  }
  // The identity is taken from the copy, because the file at the final path is still the one about
  // to be replaced.
  const std::optional<RecordedFile> copy = identity_of(restore.copy);
  if (!copy) throw host::in_own_words(host::OSError("Cannot restore " + restore.file + ": its copy " + restore.copy +
                                                    " is gone; the file kept its earlier state"));
  RestoreRecord record{.store = restore.store,
                       .restored = {restore.file, copy->identity},
                       .backup = restore.backup,
                       .restored_at = host::format_iso_z(host::system_clock().now()),
                       .other = {restore.store ? resolved(restore.other) : store_file, other->identity}};
  // The record is written before the function returns, so a failure here reaches the caller while
  // the file is still in its earlier state.
  write_record(path, record, restore.file);
  return std::nullopt;
}

void warn_unpaired_restore(const std::string& store_file, const std::string& history_file) {
  try {
    const std::string path = record_path_of(store_file);
    std::string unreadable;
    const std::optional<RestoreRecord> record = read_record(path, unreadable);
    // No record and no reason means the usual open, which stays silent.
    if (!record) {
      if (!unreadable.empty()) {
        restore_record_logger()->warning(
            "database_restore_record_unreadable record=%s store=%s cause=%s; it is ignored: remove it (a restore of "
            "one file of a store and its history writes it, and a restore of the other removes it)",
            path.c_str(), store_file.c_str(), unreadable.c_str());
      }
      return;
    }
    // The paths are those of the files being opened, not the ones in the record, so a pair reached
    // through other names is still checked.
    const std::string restored_file = record->store ? store_file : history_file;
    const std::string other_file = record->store ? history_file : store_file;
    // Both files must be the recorded ones. If the history was replaced after the store was
    // restored, its inode differs from the record's, and the record no longer describes this pair.
    if (!same_file(identity_of(restored_file), record->restored) || !same_file(identity_of(other_file), record->other))
      return;
    const std::string restored = kind_name(record->store);
    const std::string other = kind_name(!record->store);
    restore_record_logger()->warning(
        "database_restore_unpaired store=%s history=%s restored=%s backup=%s restored_at=%s record=%s cause=the %s %s was "
        "restored from %s at %s and its %s %s was not restored since, so the two no longer hold the same moment (the "
        "history describes changes the store does not hold, or lacks changes it holds): restore the %s from the backup "
        "taken with %s (the same backup set), which ends this warning; or, if the two are right as they are, remove %s",
        store_file.c_str(), history_file.c_str(), record->store ? "store" : "history", record->backup.c_str(),
        record->restored_at.c_str(), path.c_str(), restored.c_str(), restored_file.c_str(), record->backup.c_str(),
        record->restored_at.c_str(), other.c_str(), other_file.c_str(), other.c_str(), record->backup.c_str(),
        path.c_str());
  } catch (...) {
    // Only a warning: the open goes on whatever else happened here.
    if (host::must_propagate(std::current_exception())) throw;
  }
}

}  // namespace mem0::detail
