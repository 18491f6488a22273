// The compiler from the public configuration (a MemoryManagerConfig's payload and backend
// options) to the memory engine's native configuration, and the test for a payload that is
// already native.
//
//   host::Value native = compile_public_payload_to_mem0_config(config.to_dict(),
//                                                              config.get_backend_options());
//   // {"version", "history_db_path", "vesk_disable_mem0_graph", "vesk_memory_sdk",
//   //  "vector_store", "embedder", "llm", "reranker"}
//   bool native_already = looks_like_mem0_native_config(payload);
//
// Plain functions over their arguments: no state, no logging.
#pragma once

#include <array>
#include <string_view>

#include "host/value.hpp"
#include "vesk_memory/configuration/mem0_defaults.hpp"

namespace vesk_memory::backends {

// Native root keys, and the backend options the first two are read from.
inline constexpr std::string_view VERSION_KEY = "version";
inline constexpr std::string_view HISTORY_DB_PATH_KEY = "history_db_path";
// Private native root key carrying the engine graph switch.
inline constexpr std::string_view DISABLE_GRAPH_KEY = "vesk_disable_mem0_graph";
// Private native root key carrying the engine compatibility switches, and the one it sets.
inline constexpr std::string_view SDK_COMPAT_OPTIONS_KEY = "vesk_memory_sdk";
inline constexpr std::string_view NESTED_METADATA_FILTERS_SWITCH = "enable_nested_metadata_filters";
// Backend option of the graph switch; also the name its error message quotes.
inline constexpr std::string_view BACKEND_DISABLE_GRAPH_KEY = MEM0_BACKEND_DISABLE_GRAPH_KEY;
// Native sections.
inline constexpr std::string_view VECTOR_STORE_KEY = "vector_store";
inline constexpr std::string_view EMBEDDER_KEY = "embedder";
inline constexpr std::string_view LLM_KEY = "llm";
inline constexpr std::string_view RERANKER_KEY = "reranker";
// Recognised in native payloads, never written.
inline constexpr std::string_view GRAPH_STORE_KEY = "graph_store";
// Public sections whose native names differ.
inline constexpr std::string_view PUBLIC_MEMORY_STORE_KEY = "memory_store";
inline constexpr std::string_view PUBLIC_EMBEDDING_KEY = "embedding";

// A map holding any one of these keys counts as native.
inline constexpr std::array<std::string_view, 8> MEM0_NATIVE_KEYS{
    VERSION_KEY,     VECTOR_STORE_KEY,    EMBEDDER_KEY,    LLM_KEY,
    RERANKER_KEY,    HISTORY_DB_PATH_KEY, GRAPH_STORE_KEY, DISABLE_GRAPH_KEY};

// The sections a complete public payload holds.
inline constexpr std::array<std::string_view, 3> PUBLIC_MEMORY_CONFIG_SECTIONS{
    PUBLIC_MEMORY_STORE_KEY, PUBLIC_EMBEDDING_KEY, LLM_KEY};

// A new native configuration, keys in this order:
//   "version", "history_db_path": the backend option of that name when present (whatever its
//       value, null included), else "v1.1" and ":memory:";
//   "vesk_disable_mem0_graph": the option "disable_graph" (default true) read as a boolean:
//       true/false, the integers 1/0, or text that trimmed and lower-cased is one of
//       "yes" "true" "1" "on" / "no" "false" "0" "off";
//   "vesk_memory_sdk": {"enable_nested_metadata_filters": true}, because every read of the
//       engine client filters with nested trees, which an engine below 2.0.0 reads only with
//       that switch on (from 2.0.0 on the key is dropped unread);
//   then "vector_store", "embedder", "llm", "reranker" from the public sections "memory_store",
//       "embedding", "llm", "reranker", each present only when its public section is, each a
//       copy made by clone_memory_config_payload under its public name (so the live objects the
//       clone keeps shared stay shared). A reranker whose "provider" is exactly
//       "vesk_retrieval_similarity" is left out: the library applies it itself after searches.
// Other payload keys and backend options are dropped. Neither input is changed.
// `backend_options` may be null (or empty) for none.
// Throws ValueError "disable_graph must be a boolean value" for any other switch value (before
// anything is copied), and TypeError when `payload` is not a map.
host::Value compile_public_payload_to_mem0_config(const host::Value& payload,
                                                  const host::Value& backend_options = host::Value());

// Whether `config` is a map holding at least one of MEM0_NATIVE_KEYS; values are not looked at.
// NOTE: a complete public payload holds "llm" and passes too; callers test for the public
// shape first. Anything that is not a map gives false.
bool looks_like_mem0_native_config(const host::Value& config);

}  // namespace vesk_memory::backends
