// The value rules of the graph knowledge client: storage ids, the record hash, property
// sanitising, owner identity keys and fact signatures. Pure functions, no state.
//
//   normalize_storage_fragment("R&D / Sales")              == "r-d-sales"
//   normalize_identity_fragment("john.doe@corp.com")       == "john-doe-corp-com-<12 hex digits>"
//   build_storage_node_id({.user_id = "alice", .node_type = "Person", .raw_node_id = "Bob"})
//                                                            == "memory:alice-<12 hex>:person:bob"
//   build_earlier_storage_node_id({.user_id = "alice", .node_type = "Person", .raw_node_id = "Bob"})
//                                                            == "memory:alice:person:bob"
//   build_identity_key("s1", "u1", std::nullopt) == R"({"agent_id":null,"source_id":"s1","user_id":"u1"})"
//
// NOTE: used by GraphDataStoreKnowledgeClient; not part of the package's exports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.hpp"

namespace vesk_memory::knowledge::graph_storage {

// SHA-256 hex of the record's JSON text (sorted keys, ", " and ": ", ASCII-only escapes).
std::string hash_record(const host::Json& record);

// Trimmed, case-folded text with every run outside [a-z0-9] turned into one "-", without
// leading or trailing "-"; when nothing is left, the first 12 hex digits of
// hash_record({"value": <the raw text>}).
std::string normalize_storage_fragment(std::string_view value);

// The fragment of a text that names an owner (a user or an app): its storage fragment, "-",
// and the first 12 hex digits of hash_record({"value": <the exact text>}); the digest alone
// when the storage fragment already is one. Two different texts never share it, even when
// they fold alike ("john.doe@corp.com", "john_doe@corp.com").
std::string normalize_identity_fragment(std::string_view value);

// The app id of a metadata mapping: its "app_id" text, trimmed; nothing for a blank text, a
// value of another kind or no entry. Writes store this value and lookups and deletes match
// by it, so they always agree.
std::optional<std::string> resolve_app_id(const host::Json& metadata);

struct StorageIdScope {
  std::optional<std::string> app_id;   // resolve_app_id's value, or nothing
  std::optional<std::string> user_id;  // nothing and "" both give the fragment of ""
  std::string node_type;
  std::string raw_node_id;
};

// "memory:<user>:<type>:<id>", or with an app id "memory:<app>:<user>:<type>:<id>": app and
// user as identity fragments, type and id as storage fragments (so one user's "Bob Smith"
// and "bob smith" meet on one node). A raw id that already starts with that prefix (up to
// the type and its ":") is returned unchanged.
std::string build_storage_node_id(const StorageIdScope& scope);

// The id the same node had before user parts carried a digest: "memory:<user>:<type>:<id>",
// every part a storage fragment and no app part, a raw id already under that prefix kept as
// it is. Nothing when the raw id already carries build_storage_node_id's prefix: such an id
// was written in the current form. Writes look a node up under it to adopt it.
std::optional<std::string> build_earlier_storage_node_id(const StorageIdScope& scope);

// The stored form of one property value: null stays null (the caller leaves it out); text,
// booleans and numbers as they are; a list of items all of one kind (text, boolean, integer
// or float; the empty list included) as it is; any other list or a mapping as its JSON text.
host::Json sanitize_property_value(const host::Json& value);
// Every entry sanitised, entries whose value is null left out, order kept.
host::Json sanitize_properties(const host::Json& properties);

// {"agent_id":…,"source_id":…,"user_id":…} without spaces, ASCII-only; absent ids are null.
std::string build_identity_key(std::string_view source_id, const host::Json& user_id, const host::Json& agent_id);

// What every key build_identity_key writes for user `user_id` ends with: ,"user_id":<JSON>}.
// JSON escapes every quote inside a value, so no key of another user ends with it.
std::string identity_key_user_tail(const host::Json& user_id);
// What every key build_identity_key writes for source `source_id` holds, and no key of
// another source does: ,"source_id":<JSON>,"user_id":
std::string identity_key_source_part(std::string_view source_id);

struct ParsedIdentity {
  std::string source_id;  // "" when missing or empty
  host::Json user_id;     // null when missing or empty
  host::Json agent_id;    // null when missing or empty
};

// Raises host::JSONDecodeError for text that is not JSON and host::AttributeError for JSON
// that is not an object.
ParsedIdentity parse_identity_key(std::string_view identity_key);
// The ids of a key in the form build_identity_key writes (null ids and ids of printable
// ASCII without escapes), as views into `identity_key`: empty for a null or empty id, as
// parse_identity_key reads them. Nothing for a key of any other form, which only
// parse_identity_key reads.
struct IdentityKeyView {
  std::string_view source_id;
  std::string_view user_id;
  std::string_view agent_id;
};
std::optional<IdentityKeyView> read_written_identity_key(std::string_view identity_key);
// As parse_identity_key, but logs "knowledge_owner_identity_cleanup_skipped error_type=%s"
// (warning) and returns nothing for a malformed key.
std::optional<ParsedIdentity> safe_parse_identity_key(std::string_view identity_key);

// A fact's text, entities, relations and path, each trimmed and case-folded, as one key: two
// facts have equal keys exactly when they have equal signatures, and the key costs no hash.
std::string fact_content_key(const std::string& text, const std::vector<std::string>& entities,
                             const std::vector<std::string>& relations, const std::vector<std::string>& path);
// The hash of a fact's text, entities, relations and path, each trimmed and case-folded.
std::string build_fact_signature(const std::string& text, const std::vector<std::string>& entities,
                                 const std::vector<std::string>& relations, const std::vector<std::string>& path);

}  // namespace vesk_memory::knowledge::graph_storage
