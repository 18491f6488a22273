#include "vesk_memory/memory_maintenance/store/embedded_factory.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "host/env.hpp"
#include "host/file_identity.hpp"
#include "host/hash.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"
#include "vesk_memory/memory_maintenance/store/embedded_out_of_reach.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

// Compared with trimmed, lower-cased text, so it must stay lower case. It is also hashed into each
// key, so changing it changes all of them.
constexpr std::string_view EMBEDDED_MEMORY_PROVIDER = "memory";
constexpr std::string_view EMBEDDED_DEFAULT_COLLECTION = "mem0";

// The pointer refers into the section, which must outlive it. A "config" that is not a map counts
// as absent.
const host::Value* embedded_store_options(const host::Value& section) {
  const host::Value* config = section.find("config");
  return config != nullptr && config->is_map() ? config : nullptr;
}

// Only a missing or non-text name falls back to the default; an empty text is used as it is.
std::string embedded_collection(const host::Value& section) {
  if (const host::Value* config = embedded_store_options(section)) {
    if (const host::Value* name = config->find("collection_name"); name && name->is_string()) return name->as_string();
  }
  return std::string(EMBEDDED_DEFAULT_COLLECTION);
}

std::optional<std::string> device_and_inode(const std::filesystem::path& path) {
  const std::optional<host::FileIdentity> identity = host::file_identity(path.string());
  if (!identity) return std::nullopt;
  return std::to_string(identity->device) + ":" + std::to_string(identity->inode);
}

// The file by its device and inode; a file not made yet by its folder's and its name; and when
// the folder is not made either, by its absolute path (the store makes both at its first write).
std::string embedded_file_identity(const std::string& path) {
  // The prefixes keep the three kinds of identity apart. With no file yet at /data/store.db and
  // folder /data at device 66, inode 900, the result is "folder:66:900/store.db". Once the file
  // exists it becomes "file:" with the file's own numbers, so the key changes too.
  if (auto file = device_and_inode(path)) return "file:" + *file;
  std::error_code error;
  // The error_code form avoids a throw for a bad path. Normalising folds dots, so
  // /data/x/../store.db and /data/store.db agree.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
  const std::filesystem::path folder = absolute.parent_path();
  if (auto identity = device_and_inode(folder.empty() ? std::filesystem::path(".") : folder)) {
    return "folder:" + *identity + "/" + absolute.filename().string();
  }
  return "path:" + absolute.string();
}

std::string embedded_key(const std::string& identity, const std::string& collection) {
  const host::Value payload = host::Value::map(
      {{"provider", std::string(EMBEDDED_MEMORY_PROVIDER)},
       {"identity", host::Value::map({{"store", identity}, {"collection_name", collection}})}});
  // Sorted keys and fixed separators give the same bytes for the same values, which the hash needs
  // to stay stable between calls.
  return "memory-maintenance:" +
         host::sha256_hex(host::json_dumps(
             payload, {.ensure_ascii = true, .sort_keys = true, .separators = host::COMPACT_SEPARATORS}));
}

}  // namespace

bool is_embedded_memory_provider(const host::Value& section) {
  const host::Value* provider = section.find("provider");
  return provider && provider->is_string() &&
         host::lower(host::py_strip(provider->as_string())) == EMBEDDED_MEMORY_PROVIDER;
}

std::optional<std::string> embedded_store_file(const host::Value& section) {
  const host::Value* config = embedded_store_options(section);
  if (config == nullptr) return std::nullopt;
  const host::Value* path = config->find("path");
  // As the store reads it: absent, null, empty or ":memory:" keep the rows in memory alone.
  if (path == nullptr || !path->is_string() || path->as_string().empty() || path->as_string() == ":memory:") {
    return std::nullopt;
  }
  return host::expand_user(path->as_string());
}

bool supports_embedded_store(const host::Value& section, const EmbeddedInMemoryStore* in_memory) {
  if (!is_embedded_memory_provider(section)) return false;
  // Tests only that the function is set, without calling it, so a supported section may still turn
  // out to have no store made yet.
  return embedded_store_file(section).has_value() || (in_memory != nullptr && in_memory->store);
}

std::optional<std::string> build_embedded_store_scheduler_key(const host::Value& section,
                                                              const EmbeddedInMemoryStore* in_memory) {
  if (const auto file = embedded_store_file(section)) return embedded_key(embedded_file_identity(*file), embedded_collection(section));
  if (in_memory == nullptr || !in_memory->store) return std::nullopt;
  // An instance number of 7 is hashed as "instance:7", which cannot equal any of the file forms.
  return embedded_key("instance:" + std::to_string(in_memory->instance), embedded_collection(section));
}

std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_embedded_maintenance_scanner(
    const host::Value& section, const EmbeddedInMemoryStore* in_memory) {
  using Cause = EmbeddedStoreOutOfReach::Cause;
  std::shared_ptr<mem0::MemoryVectorStore> store;
  if (const auto file = embedded_store_file(section)) {
    // Opening would make the file: a store nobody has written to has nothing to maintain.
    std::error_code error;
    // The check also answers false, without throwing, when the path cannot be examined, and that
    // too is reported as not made.
    if (!std::filesystem::exists(*file, error)) return std::make_shared<EmbeddedStoreOutOfReach>(Cause::not_made);
    const host::Value* options = embedded_store_options(section);
    try {
      store = mem0::MemoryVectorStore::from_options(options != nullptr ? *options : host::Value());
    } catch (const mem0::StoreInUseError&) {
      return std::make_shared<EmbeddedStoreOutOfReach>(Cause::held_elsewhere);
    }
  } else {
    // Null means that no in-memory store was handed over at all. A function that returns no store
    // is a different case, reported below as not made.
    if (in_memory == nullptr || !in_memory->store) return nullptr;
    store = in_memory->store();
    if (!store) return std::make_shared<EmbeddedStoreOutOfReach>(Cause::not_made);
  }
  return std::make_shared<EmbeddedMemoryMaintenanceScanner>(EmbeddedMemoryMaintenanceScanner::Options{.store = std::move(store)});
}

}  // namespace vesk_memory::memory_maintenance
