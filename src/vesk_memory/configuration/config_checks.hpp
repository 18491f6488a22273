// The static check of a memory configuration: what can be known wrong before anything is
// contacted. Run when the configured client is built, so a manager (and its memory_client())
// never comes to exist over a configuration that could only fail later, one empty result at a
// time.
//
//   builder::check_memory_config(config);   // MemoryConfigurationError naming the key, or nothing
//
// What it refuses, each with MemoryConfigurationError whose message names the dotted path of
// the key ("memory_store.config.collection_name") and the value as given:
//   - a section name the payload does not know ("memory_stor"), also in a payload that is not
//     whole but names a section only the public shape has (or a slip of one), which would
//     otherwise be read as the engine's own shape and fail at its first operation; such a
//     payload lacking a section ("llm: missing section ..."); a key of a section other than
//     "provider" and "config";
//   - an Elasticsearch store's host and port that name no one node (clients::
//     elasticsearch_node_url: a port in the host other than the one given, a query in the host);
//   - an in-memory store's "path" or a history database's path that would not be read as
//     meant: SQLite's in-memory name in another letter case (":MEMORY:"), which SQLite would
//     make a file of; white space at its ends ("m.db "), which the file would be named with;
//     an SQLite URI ("file:/x/m.db?mode=ro"), which would be opened as a folder "file:" in the
//     working directory;
//   - a blank collection_name of the Elasticsearch or in-memory store;
//   - a memory store, embedder or language-model provider nobody can build: the engine's
//     registered providers and the library's own ("elasticsearch", "vesk_inference");
//   - for the providers whose settings are known (the Elasticsearch and in-memory stores, the
//     "openai" and "vesk_inference" embedders and language models): an unknown key, a value of
//     the wrong kind (dimensions given as a text), a value out of its range (dimensions below
//     1, a port outside 1..65535, max_tokens below 1, a negative temperature, top_p outside
//     0..1), a blank file path (the in-memory store's "path": left out, the store keeps its
//     memories in memory only, so a blank one is a mistake, never a choice), and an embedder's
//     embedding_dims other than the store's embedding_model_dims when both are given;
//   - a backend option of a configuration object that nothing reads (set_backend_option with
//     "history_db_pth"): known are "version", "history_db_path", "disable_graph",
//     "memory_input_guardrail" and "knowledge_graph".
// An unknown name comes with the closest known one when one is near ("did you mean
// 'collection_name'?"), otherwise with the known names. Secrets (keys, passwords, tokens,
// headers) are never shown: their value reads "***".
//
// debug_info: {"class_name": "MemoryConfigurationError", "operation": "memory.check_config",
// "key": <dotted path>, "problem": "unknown_section" | "missing_section" | "unknown_key" |
// "unknown_provider" | "wrong_type" | "out_of_range" | "blank" | "unusable_host" |
// "in_memory_name_case" | "white_space" | "sqlite_uri" | "unknown_backend_option", and "suggestion" when there is one}.
//
// Accepted unchanged: providers registered with the engine by the host (their settings are
// theirs to read), the reranker section (the engine reports what it ignores), the values of the
// backend options (their readers judge them), and anything that is neither a configuration object nor a map in the public or the
// engine's native shape (the resolver refuses those).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/value.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/configuration/shared/config_names.hpp"

namespace vesk_memory::builder {

// Raises MemoryConfigurationError for the first fault found (sections in the order memory
// store, embedding, language model); returns when there is none.
void check_memory_config(const MemoryConfigInput& config);

}  // namespace vesk_memory::builder
