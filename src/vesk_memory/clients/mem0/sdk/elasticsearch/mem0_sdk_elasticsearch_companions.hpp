// Internal to ElasticsearchDB (mem0_sdk_elasticsearch.hpp): the fields the store writes beside a
// memory's metadata, so that filters select exactly the engine's rows where Elasticsearch's own
// reading of the metadata differs from the engine's. Do not include elsewhere.
//
//   Json source = with_companions({{"vector", v}, {"metadata", payload}});
//
//   "folded": each metadata text case-folded as the engine folds it (full Unicode folding:
//             "Straße" holds "SS"); icontains searches it, as Elasticsearch's case-insensitive
//             matching folds ASCII letters only.
//   "keys":   the metadata's own top-level keys that hold a value (not null): the engine reads
//             {"a.b": 1} as the key "a.b" and [] as a value, where Elasticsearch reads a path
//             into "a" and no value at all. Beside them, "<key>..<text>" for each number or
//             boolean under a key (a list's items too), <text> being its JSON text (5, 5.0,
//             true): a field of texts holds these as that text, one term with the same text,
//             where the engine tells them apart. And "." once, saying the document lists them.
//             Likewise "<key>..null" for each null item of a list under a key, which
//             Elasticsearch indexes as nothing, where the engine's equality with null holds for
//             it; and ".." once, saying the document lists them (one written earlier may hold
//             such an item unlisted). No caller key holds "..", nor is ".": neither names a
//             path.
// The keys the index maps itself (owner keys, the memory text, the timestamps) are left out of
// "keys" (their numbers and booleans are listed); the timestamps, ASCII dates, are left out of
// "folded" and their values are not listed.
#pragma once

#include <string>
#include <string_view>

#include "host/json.hpp"

namespace vesk_memory::clients::es_detail {

inline constexpr std::string_view FOLDED_FIELD = "folded";
inline constexpr std::string_view KEYS_FIELD = "keys";
// The entry of "keys" of a document listing its numbers and booleans.
inline constexpr std::string_view KINDS_LISTED = ".";

// The entry of "keys" of a document listing the null items of its lists.
inline constexpr std::string_view NULL_ITEMS_LISTED = "..";

// The entry of "keys" listing a number or boolean whose JSON text is `text` under `key`.
std::string other_kind_entry(const std::string& key, const std::string& text);
// The entry of "keys" listing a null item of a list under `key`.
std::string null_item_entry(const std::string& key);

// The dynamic template mapping the folded texts; an index holding it was created by this
// version, so every document of it holds its companions.
inline constexpr std::string_view FOLDED_TEXTS_TEMPLATE = "folded_texts";

// The companions of `payload` (a memory's metadata), as a mapping of field to value.
host::Json companions_of(const host::Json& payload);

// `source` (a memory document: "vector", "metadata") with the companions of its metadata set
// anew.
host::Json with_companions(host::Json source);

// The field of key `key`'s folded texts ("folded.<key>").
std::string folded_path(const std::string& key);

// Whether the index maps `key` itself (so "keys" does not list it).
bool is_index_mapped_key(std::string_view key);

}  // namespace vesk_memory::clients::es_detail
