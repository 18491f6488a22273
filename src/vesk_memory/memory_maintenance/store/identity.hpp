// The scheduler key of a vector store: one short text naming the logical store maintenance
// works on, the same in every process that points at it.
//
//   std::optional<std::string> key = build_memory_maintenance_scheduler_key_from_vector_store_config(
//       section);   // "memory-maintenance:" + 64 lowercase hex digits, or nothing
//
// The key hashes (SHA-256) the compact, sorted-key, ASCII-only JSON of {"provider": the
// trimmed provider, "identity": ...}. For "elasticsearch" (any case, trimmed) the identity is
// "collection_name", "host", "port" and "cloud_id" alone; for other providers it is the whole
// configuration without "api_key", "auto_create_index", "ca_certs", "custom_search_query",
// "headers", "password", "token", "user", "verify_certs" at any depth. Texts are trimmed,
// "host" texts lose trailing "/", and nulls, blank texts and live objects are left out.
// Pure: nothing raised, nothing logged.
#pragma once

#include <optional>
#include <string>

#include "host/value.hpp"

namespace vesk_memory::memory_maintenance {

// Nothing when `vector_store` is not a map or has no non-blank text "provider".
std::optional<std::string> build_memory_maintenance_scheduler_key_from_vector_store_config(
    const host::Value& vector_store);

// The text that is hashed, or nothing as above.
std::optional<std::string> build_scheduler_key_canonical_text(const host::Value& vector_store);

}  // namespace vesk_memory::memory_maintenance
