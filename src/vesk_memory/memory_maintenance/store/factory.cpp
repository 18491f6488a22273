/*
 * Turns a memory-manager configuration into a scheduler key, a support answer or a scanner. Each
 * of these calls first resolves the vector-store section afresh as its own copy, then picks the
 * embedded or the Elasticsearch path from it. The Elasticsearch scanner comes from a builder kept
 * in a process-wide slot, which has to be registered before such a scanner is built.
 */
#include "vesk_memory/memory_maintenance/store/factory.hpp"

#include <mutex>
#include <utility>

#include "host/errors.hpp"
#include "host/no_destructor.hpp"
#include "host/text.hpp"
#include "vesk_memory/configuration/shared/clone.hpp"
#include "vesk_memory/memory_maintenance/store/identity.hpp"

namespace vesk_memory::memory_maintenance {

namespace {

constexpr std::string_view PUBLIC_MEMORY_STORE_KEY = "memory_store";
constexpr std::string_view NATIVE_VECTOR_STORE_KEY = "vector_store";
constexpr std::string_view ELASTICSEARCH_PROVIDER = "elasticsearch";

struct BuilderSlot {
  std::mutex mutex;
  ElasticsearchMaintenanceScannerBuilder builder;  // guarded by mutex
};

// The slot is made on first use, so a builder can be registered while other static objects are
// still being set up, whatever their order.
BuilderSlot& builder_slot() {
  static host::NoDestructor<BuilderSlot> slot;
  return *slot;
}

// A configuration map that belongs to the caller of this function, or nothing.
std::optional<host::Value> config_to_dict(const builder::MemoryConfigInput& config) {
  if (const auto* object = std::get_if<builder::MemoryManagerConfig>(&config)) return object->to_dict();
  if (const auto* payload = std::get_if<host::Value>(&config); payload && payload->is_map()) {
    return builder::clone_memory_config_payload(*payload);
  }
  return std::nullopt;
}

std::optional<host::Value> resolve_vector_store_payload(const builder::MemoryConfigInput& config) {
  const auto payload = config_to_dict(config);
  if (!payload) return std::nullopt;
  // The public key wins when both hold a map. An entry that is not a map is passed over, not
  // refused: with "memory_store" set to text and "vector_store" to a map, the latter is used.
  for (std::string_view key : {PUBLIC_MEMORY_STORE_KEY, NATIVE_VECTOR_STORE_KEY}) {
    if (const host::Value* section = payload->find(key); section && section->is_map()) {
      return builder::clone_memory_config_payload(*section);
    }
  }
  return std::nullopt;
}

bool is_elasticsearch_provider(const host::Value& section) {
  const host::Value* provider = section.find("provider");
  // A missing provider, or one that is not text, counts as no match and raises nothing. "
  // Elasticsearch " matches, as it is trimmed and lowered first.
  return provider && provider->is_string() &&
         host::lower(host::py_strip(provider->as_string())) == ELASTICSEARCH_PROVIDER;
}

}  // namespace

std::optional<std::string> build_memory_maintenance_scheduler_key_from_manager_config(
    const builder::MemoryConfigInput& config, const EmbeddedInMemoryStore* in_memory) {
  const auto section = resolve_vector_store_payload(config);
  if (!section) return std::nullopt;
  // A store file under two spellings, or two stores in memory with equal settings, must not
  // share (or split) one scheduler as their configurations' texts would have them.
  if (supports_embedded_store(*section, in_memory)) return build_embedded_store_scheduler_key(*section, in_memory);
  // No provider check comes before this, so a key alone does not mean that the store can be
  // maintained; the support function below answers that.
  return build_memory_maintenance_scheduler_key_from_vector_store_config(*section);
}

std::optional<host::Value> resolve_memory_store_section(const builder::MemoryConfigInput& config) {
  return resolve_vector_store_payload(config);
}

bool supports_memory_maintenance_store_scanner_from_manager_config(const builder::MemoryConfigInput& config,
                                                                    const EmbeddedInMemoryStore* in_memory) {
  const auto section = resolve_vector_store_payload(config);
  // The builder slot is not consulted, so this can be true while building the scanner still raises
  // ImportError.
  return section && (is_elasticsearch_provider(*section) || supports_embedded_store(*section, in_memory));
}

std::shared_ptr<BaseMemoryMaintenanceStoreScanner> build_memory_maintenance_store_scanner_from_manager_config(
    const builder::MemoryConfigInput& config, const EmbeddedInMemoryStore* in_memory) {
  auto section = resolve_vector_store_payload(config);
  if (!section) return nullptr;
  if (supports_embedded_store(*section, in_memory)) return build_embedded_maintenance_scanner(*section, in_memory);
  // An unsupported provider returns null before the builder is looked at, so only an Elasticsearch
  // section can raise the ImportError below.
  if (!is_elasticsearch_provider(*section)) return nullptr;
  ElasticsearchMaintenanceScannerBuilder builder;
  {
    // The builder is copied under the lock and called after it is released. A slow build then
    // holds up no other caller, and a builder that registers another one does not lock the same
    // mutex twice.
    std::lock_guard lock(builder_slot().mutex);
    builder = builder_slot().builder;
  }
  if (!builder) {
    throw host::ImportError(
        "the Elasticsearch maintenance store is not linked into this program (link "
        "vesk_memory_maintenance_elasticsearch)");
  }
  // The section is this call's own copy, so it can be moved into the builder without touching the
  // caller's configuration.
  return builder(std::move(*section));
}

void register_elasticsearch_maintenance_scanner_builder(ElasticsearchMaintenanceScannerBuilder builder) {
  // A build that has already copied the earlier builder finishes with it; the new one serves the
  // builds that read the slot afterwards.
  std::lock_guard lock(builder_slot().mutex);
  builder_slot().builder = std::move(builder);
}

}  // namespace vesk_memory::memory_maintenance
