// Semantic dedupe records: the partition a run works on (`SemanticMemoryDedupeTarget`), the
// decision recorded for each duplicate group, the run's counters, and the working state of
// one partition and of one anchor row's candidates.
//
//   auto target = SemanticMemoryDedupeTarget::create({{"scope", "USER"}, {"user_id", "u1"},
//                                                    {"agent_id", "a1"}});
//   target.metadata_filter();   // {"source": "u1", "target": "a1"}
//   std::optional<SemanticMemoryDedupeTarget> t = _build_target_from_chunk(row);
//
// Records are values. Targets validate on construction and on every setter; decisions never
// change after construction. Nothing here logs.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/json.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/enums.hpp"

namespace vesk_memory::dedupe {

// ---- Partition target -----------------------------------------------------------------------

// One dedupe partition: the rows of one scope, user, agent and source-to-target direction.
// A missing source or target is filled in from the scope's direction: user to agent for USER,
// agent to user for ASSISTANT.
class SemanticMemoryDedupeTarget {
 public:
  struct Fields {
    MemoryScope scope;
    std::string user_id;
    std::string agent_id;
    std::optional<std::string> source;
    std::optional<std::string> target;

    bool operator==(const Fields&) const = default;
  };

  // Builds a target from a raw mapping with the entries "scope" (the text "USER" or
  // "ASSISTANT"), "user_id", "agent_id" and optionally "source" and "target"; other entries
  // are ignored. The input goes through populate_source_and_target() first.
  // Throws ValidationError naming every failing field: a scope missing or not a scope text;
  // a user or agent id missing, not text or empty; a source or target not text or empty.
  // Lengths count blanks: a blank id passes (and then gets no source or target).
  static SemanticMemoryDedupeTarget create(host::Json input);
  // The same from typed fields (an absent source or target is filled in).
  static SemanticMemoryDedupeTarget create(Fields fields);

  // The input step of create(): returns a copy of `value` with "source" and "target" filled
  // in from the scope and the trimmed ids where they are missing or blank. Given values stay
  // as given, even against the scope's direction. A copy without usable ids, or without a
  // valid scope, is returned unchanged; a value that is no mapping too.
  static host::Json populate_source_and_target(host::Json value);

  MemoryScope scope() const { return _fields.scope; }
  const std::string& user_id() const { return _fields.user_id; }
  const std::string& agent_id() const { return _fields.agent_id; }
  const std::optional<std::string>& source() const { return _fields.source; }
  const std::optional<std::string>& target() const { return _fields.target; }

  // Setters check the new value as create() does (nothing is filled in); they throw
  // ValidationError and leave the target unchanged for an empty text.
  void set_scope(MemoryScope scope);
  void set_user_id(std::string user_id);
  void set_agent_id(std::string agent_id);
  void set_source(std::optional<std::string> source);
  void set_target(std::optional<std::string> target);

  // The set holding the one scope: the `scopes` argument of this partition's client calls.
  std::set<MemoryScope> scopes() const;
  // {"source": source, "target": target}: the `metadata` argument of those calls.
  // Throws ValueError "source and target must be available for dedupe filtering".
  host::Json metadata_filter() const;
  // "SCOPE:user:agent:source:target", an absent part written "None", nothing escaped.
  std::string partition_key() const;

  bool operator==(const SemanticMemoryDedupeTarget&) const = default;

 private:
  explicit SemanticMemoryDedupeTarget(Fields fields) : _fields(std::move(fields)) {}

  Fields _fields;
};

struct ScopeSourceTargetArgs {
  std::optional<MemoryScope> scope;
  std::string user_id;
  std::string agent_id;
};

// The (source, target) pair of a scope: (user, agent) for USER, (agent, user) for ASSISTANT.
// Throws ValueError "scope must be one of the supported memory scopes" without a scope.
std::pair<std::string, std::string> _resolve_scope_source_target(ScopeSourceTargetArgs args);

// The target of a stored row's partition ("role", "source", "target" of its metadata), or
// nothing when the row has none.
std::optional<SemanticMemoryDedupeTarget> _build_target_from_chunk(const vesk_core::Chunk& chunk);

// The partition-count key ("role:source:target") of a stored row from its trimmed "role",
// "source" and "target" metadata (any role text), or nothing when one of them is missing.
std::optional<std::string> _build_partition_lookup_key_from_chunk(const vesk_core::Chunk& chunk);
// The partition-count key of a target: role "user" for USER, "assistant" otherwise; an
// absent source or target reads as the empty text.
// NOTE: for a row with role "user" or "assistant" this equals the key of the row itself.
std::string _build_partition_lookup_key_from_target(const SemanticMemoryDedupeTarget& target);

// ---- Decision ---------------------------------------------------------------------------------

// The outcome of one evaluated duplicate group. Immutable.
// NOTE: `group_memory_ids` lists every row of the group, not what was deleted:
// `deleted_memory_ids` is the authoritative list for merged and partial outcomes.
class SemanticMemoryDedupeDecision {
 public:
  struct Fields {
    // "dedupe_group_merged", "dedupe_group_partial", "dedupe_group_skipped" or
    // "dedupe_group_skipped_important".
    std::string event;
    MemoryScope scope;
    std::string user_id;
    std::string agent_id;
    std::optional<std::string> source;
    std::optional<std::string> target;
    std::vector<std::string> group_memory_ids;
    std::optional<std::string> canonical_candidate_id;
    std::optional<std::string> canonical_memory_id;
    std::vector<std::string> deleted_memory_ids;
    std::vector<std::string> failed_delete_memory_ids;
    std::vector<std::string> conflicting_metadata_keys;
    std::optional<std::string> reason;
    std::optional<double> similarity_score;
    bool updated = false;

    bool operator==(const Fields&) const = default;
  };

  explicit SemanticMemoryDedupeDecision(Fields fields) : _fields(std::move(fields)) {}

  // Builds a decision from a raw mapping named by field; entries naming no field are ignored.
  // The input goes through normalize_group_memory_ids() first.
  // Throws ValidationError naming every failing field (a required one missing, a value of the
  // wrong kind).
  static SemanticMemoryDedupeDecision create(host::Json input);

  // The input step of create(): a mapping with "memory_ids" but no "group_memory_ids" comes
  // back as a copy with that entry renamed; anything else comes back unchanged.
  static host::Json normalize_group_memory_ids(host::Json data);

  const std::string& event() const { return _fields.event; }
  MemoryScope scope() const { return _fields.scope; }
  const std::string& user_id() const { return _fields.user_id; }
  const std::string& agent_id() const { return _fields.agent_id; }
  const std::optional<std::string>& source() const { return _fields.source; }
  const std::optional<std::string>& target() const { return _fields.target; }
  const std::vector<std::string>& group_memory_ids() const { return _fields.group_memory_ids; }
  const std::optional<std::string>& canonical_candidate_id() const {
    return _fields.canonical_candidate_id;
  }
  const std::optional<std::string>& canonical_memory_id() const { return _fields.canonical_memory_id; }
  const std::vector<std::string>& deleted_memory_ids() const { return _fields.deleted_memory_ids; }
  const std::vector<std::string>& failed_delete_memory_ids() const {
    return _fields.failed_delete_memory_ids;
  }
  const std::vector<std::string>& conflicting_metadata_keys() const {
    return _fields.conflicting_metadata_keys;
  }
  const std::optional<std::string>& reason() const { return _fields.reason; }
  std::optional<double> similarity_score() const { return _fields.similarity_score; }
  bool updated() const { return _fields.updated; }
  // The older name of group_memory_ids(): the same list.
  const std::vector<std::string>& memory_ids() const { return _fields.group_memory_ids; }

  bool operator==(const SemanticMemoryDedupeDecision&) const = default;

 private:
  Fields _fields;
};

// ---- Run result ---------------------------------------------------------------------------------

// The counters of one dedupe run, changed in place by the job; built empty.
struct SemanticMemoryDedupeRunResult {
  int processed_targets = 0;
  int processed_groups = 0;
  int merged_groups = 0;
  int partial_groups = 0;
  int skipped_groups = 0;
  int skipped_important_groups = 0;
  int skipped_large_targets = 0;
  int skipped_rows_missing_partition_metadata = 0;
  int updated_memories = 0;
  int deleted_memories = 0;
  // Filled only by a job built to retain its decisions.
  std::vector<SemanticMemoryDedupeDecision> decisions;

  bool operator==(const SemanticMemoryDedupeRunResult&) const = default;
};

namespace detail {

// The buffered rows of the one partition the scan is reading. Built with the target alone.
struct SemanticMemoryPartitionState {
  SemanticMemoryDedupeTarget target;
  int memory_count = 0;
  // Set once the count passes the run's maximum, never cleared; the buffer is then released.
  bool over_limit = false;
  // The size safeguard the partition went over (0 while it has not).
  long long limit_passed = 0;
  std::vector<vesk_core::Chunk> pending_memories;
  // Rows already used as an anchor or placed in a compatible group.
  std::set<std::string> processed_memory_ids;
};

// One anchor row's candidates, split by custom-metadata compatibility with the anchor.
struct DuplicateCandidateGroups {
  // The anchor first, then the compatible candidates.
  std::vector<vesk_core::Chunk> compatible_group;
  std::vector<std::string> incompatible_ids;
  std::set<std::string> incompatible_keys;
  std::vector<double> compatible_scores;
  std::vector<double> incompatible_scores;
};

}  // namespace detail

}  // namespace vesk_memory::dedupe
