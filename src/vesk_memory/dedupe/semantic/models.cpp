/*
 * Turns loose JSON, typed fields or a memory chunk into checked records for semantic dedupe: a
 * partition target and a decision. Both JSON paths run in the same order: refuse a non-mapping,
 * normalize the keys, read the fields while collecting problems, raise them together, and only
 * then build the record. Typed target fields are turned back into JSON so that they meet the same
 * checks. A finished target yields a metadata filter, a log key and a lookup key, and the lookup
 * key is built to be comparable with one taken straight from a chunk.
 */
#include "vesk_memory/dedupe/semantic/models.hpp"

#include <string_view>

#include "host/errors.hpp"
#include "vesk_memory/dedupe/semantic/helpers.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/utils/memory_partition.hpp"
#include "vesk_memory/utils/validation_problems.hpp"

namespace vesk_memory::dedupe {

namespace {

using vesk_core::Chunk;

constexpr std::string_view TARGET_MODEL = "SemanticMemoryDedupeTarget";
constexpr std::string_view DECISION_MODEL = "SemanticMemoryDedupeDecision";

using Problems = utils::ValidationProblems;

// A record's raw input must be a mapping.
void require_mapping(const host::Json& input, std::string_view model) {
  if (input.is_object()) return;
  Problems problems(model);
  problems.add("", "Input should be a valid dictionary or instance of " + std::string(model));
  problems.raise_if_any();
}

// The defaults describe a nullable field that may be empty text. The two flags are independent: a
// decision's event is required yet may be "", while a target's source may be absent but not "".
struct TextRule {
  bool required = false;
  bool non_empty = false;
};

// The text under `key`: nothing when it is missing or null and not required; a problem when
// it is required and missing, not text, or empty where it must not be.
std::optional<std::string> read_text(const host::Json& input, std::string_view key, TextRule rule,
                                     Problems& problems) {
  const auto found = input.find(key);
  // A null under a required key passes this test and is reported below as not being a string, so
  // "Field required" is kept for a key that is really missing.
  if (found == input.end() || (found->is_null() && !rule.required)) {
    if (rule.required) problems.add(key, "Field required");
    return std::nullopt;
  }
  if (!found->is_string()) {
    problems.add(key, "Input should be a valid string");
    return std::nullopt;
  }
  const std::string& text = found->get_ref<const std::string&>();
  if (rule.non_empty && text.empty()) {
    problems.add(key, "String should have at least 1 character");
    return std::nullopt;
  }
  // An empty result can mean either an allowed absence or a recorded problem, so callers must
  // raise the problems before they rely on a required value.
  return text;
}

// The scope a value names by its text, or nothing.
std::optional<MemoryScope> scope_from_value(const host::Json& value) {
  if (!value.is_string()) return std::nullopt;
  for (MemoryScope scope : enum_members<MemoryScope>())
    if (to_string(scope) == value.get_ref<const std::string&>()) return scope;
  return std::nullopt;
}

// An empty result always comes with a recorded problem. Both create() functions count on this when
// they dereference the scope after raise_if_any().
std::optional<MemoryScope> read_scope(const host::Json& input, Problems& problems) {
  const auto found = input.find("scope");
  if (found == input.end()) {
    problems.add("scope", "Field required");
    return std::nullopt;
  }
  const auto scope = scope_from_value(*found);
  if (!scope) problems.add("scope", "Input should be 'USER' or 'ASSISTANT'");
  return scope;
}

std::vector<std::string> read_text_list(const host::Json& input, std::string_view key,
                                        Problems& problems) {
  const auto found = input.find(key);
  // A missing list counts as empty, but an explicit null is not an array and is refused.
  if (found == input.end()) return {};
  if (!found->is_array()) {
    problems.add(key, "Input should be a valid list");
    return {};
  }
  std::vector<std::string> texts;
  // Bad items are reported by position and reading goes on: ["a", 3, "b"] under
  // "deleted_memory_ids" records a problem for "deleted_memory_ids.1". The shortened list never
  // reaches a record, because the caller raises first.
  for (std::size_t i = 0; i < found->size(); ++i) {
    const host::Json& item = (*found)[i];
    if (item.is_string()) texts.push_back(item.get<std::string>());
    else problems.add(std::string(key) + "." + std::to_string(i), "Input should be a valid string");
  }
  return texts;
}

// Field checks that the setters share with create().
void check_non_empty(std::string_view field, const std::optional<std::string>& text) {
  // Absent text passes, which lets the source and target setters clear their field. The id setters
  // pass a plain string, so for them only the emptiness test matters.
  if (!text || !text->empty()) return;
  Problems problems(TARGET_MODEL);
  problems.add(field, "String should have at least 1 character");
  problems.raise_if_any();
}

// Absent text becomes null and not "", because read_text() takes null as absent for an optional
// field but refuses "" where the rule is non_empty.
host::Json text_or_null(const std::optional<std::string>& text) {
  return text ? host::Json(*text) : host::Json(nullptr);
}

}  // namespace

// ---- Partition target -----------------------------------------------------------------------

host::Json SemanticMemoryDedupeTarget::populate_source_and_target(host::Json value) {
  if (!value.is_object()) return value;
  // `value` is already this function's own copy of the caller's input.
  auto entry = [&value](std::string_view key) -> host::Json {
    const auto found = value.find(key);
    return found == value.end() ? host::Json(nullptr) : *found;
  };
  const auto user_id = _normalize_text(entry("user_id"));
  const auto agent_id = _normalize_text(entry("agent_id"));
  // Both ends are derived from the two ids, so without either one nothing can be filled in. The
  // value goes back unchanged and create() judges the id fields itself.
  if (!user_id || !agent_id) return value;
  const auto source = _normalize_text(entry(to_string(MemoryMetadataCategory::SOURCE)));
  const auto target = _normalize_text(entry(to_string(MemoryMetadataCategory::TARGET)));
  // Ends that are both given are kept as they are, without comparing them to the scope and ids.
  if (source && target) return value;

  // A scope that is missing or no scope text is left for field validation to refuse.
  const std::optional<MemoryScope> scope = scope_from_value(entry("scope"));
  if (!scope) return value;
  const auto [resolved_source, resolved_target] =
      _resolve_scope_source_target({.scope = scope, .user_id = *user_id, .agent_id = *agent_id});
  // Only the end that is lacking is written. With scope USER, ids "u1" and "a1" and a given source
  // "x", the result keeps "x" and gains target "a1".
  if (!source) value[str(MemoryMetadataCategory::SOURCE)] = resolved_source;
  if (!target) value[str(MemoryMetadataCategory::TARGET)] = resolved_target;
  return value;
}

SemanticMemoryDedupeTarget SemanticMemoryDedupeTarget::create(host::Json input) {
  require_mapping(input, TARGET_MODEL);
  const host::Json prepared = populate_source_and_target(std::move(input));
  Problems problems(TARGET_MODEL);
  const auto scope = read_scope(prepared, problems);
  const TextRule id_rule{.required = true, .non_empty = true};
  const TextRule end_rule{.required = false, .non_empty = true};
  auto user_id = read_text(prepared, "user_id", id_rule, problems);
  auto agent_id = read_text(prepared, "agent_id", id_rule, problems);
  // These literal keys must equal the metadata key texts that populate_source_and_target() writes,
  // or the derived ends would go unread.
  auto source = read_text(prepared, "source", end_rule, problems);
  auto target = read_text(prepared, "target", end_rule, problems);
  // Must come before the dereferences below: scope, user_id and agent_id are empty only when a
  // problem was recorded for them.
  problems.raise_if_any();
  return SemanticMemoryDedupeTarget(Fields{.scope = *scope,
                                           .user_id = std::move(*user_id),
                                           .agent_id = std::move(*agent_id),
                                           .source = std::move(source),
                                           .target = std::move(target)});
}

// Goes through JSON so that typed callers get the same end filling and the same checks. The scope
// is written as text and parsed back, so its text has to match an enum member.
SemanticMemoryDedupeTarget SemanticMemoryDedupeTarget::create(Fields fields) {
  return create(host::Json{{"scope", to_string(fields.scope)},
                           {"user_id", std::move(fields.user_id)},
                           {"agent_id", std::move(fields.agent_id)},
                           {"source", text_or_null(fields.source)},
                           {"target", text_or_null(fields.target)}});
}

// Leaves source and target untouched, since the ends are derived from scope and ids only in
// create().
void SemanticMemoryDedupeTarget::set_scope(MemoryScope scope) { _fields.scope = scope; }

void SemanticMemoryDedupeTarget::set_user_id(std::string user_id) {
  // Checked before the assignment, so a refused value leaves the target as it was.
  check_non_empty("user_id", user_id);
  _fields.user_id = std::move(user_id);
}

void SemanticMemoryDedupeTarget::set_agent_id(std::string agent_id) {
  check_non_empty("agent_id", agent_id);
  _fields.agent_id = std::move(agent_id);
}

void SemanticMemoryDedupeTarget::set_source(std::optional<std::string> source) {
  check_non_empty("source", source);
  _fields.source = std::move(source);
}

void SemanticMemoryDedupeTarget::set_target(std::optional<std::string> target) {
  check_non_empty("target", target);
  _fields.target = std::move(target);
}

std::set<MemoryScope> SemanticMemoryDedupeTarget::scopes() const { return {_fields.scope}; }

host::Json SemanticMemoryDedupeTarget::metadata_filter() const {
  // An end can be absent, for example after set_source(std::nullopt). A filter on one end alone
  // would match memories outside this partition, so none is built.
  if (!_fields.source || !_fields.target)
    throw host::ValueError("source and target must be available for dedupe filtering");
  return host::Json{{str(MemoryMetadataCategory::SOURCE), *_fields.source},
                    {str(MemoryMetadataCategory::TARGET), *_fields.target}};
}

std::string SemanticMemoryDedupeTarget::partition_key() const {
  // No escaping: ids holding ":" can make two partitions' keys alike; the key is for logs
  // and for telling consecutive partitions of one scan apart.
  auto part = [](const std::optional<std::string>& text) { return text ? *text : "None"; };
  // An absent end is spelled "None": ids "u1" and "a1" with source "u1" and no target give
  // "u1:a1:u1:None" after the scope.
  return str(_fields.scope) + ":" + _fields.user_id + ":" + _fields.agent_id + ":" +
         part(_fields.source) + ":" + part(_fields.target);
}

// The source is the side the scope names: for ids "u1" and "a1", USER gives ("u1", "a1") and
// ASSISTANT gives ("a1", "u1"). An empty scope equals neither and reaches the throw.
std::pair<std::string, std::string> _resolve_scope_source_target(ScopeSourceTargetArgs args) {
  if (args.scope == MemoryScope::USER) return {std::move(args.user_id), std::move(args.agent_id)};
  if (args.scope == MemoryScope::ASSISTANT)
    return {std::move(args.agent_id), std::move(args.user_id)};
  throw host::ValueError("scope must be one of the supported memory scopes");
}

std::optional<SemanticMemoryDedupeTarget> _build_target_from_chunk(const Chunk& chunk) {
  const auto partition = utils::resolve_memory_partition(&chunk.metadata);
  // A chunk that resolves to no partition is skipped quietly, whereas a resolved partition with an
  // empty id still raises in create().
  if (!partition) return std::nullopt;
  return SemanticMemoryDedupeTarget::create(
      SemanticMemoryDedupeTarget::Fields{.scope = partition->scope,
                                         .user_id = partition->user_id,
                                         .agent_id = partition->agent_id,
                                         .source = partition->source,
                                         .target = partition->target});
}

// Uses the chunk's own role where the target version derives one from the scope. The two keys
// agree when role, source and target have the same text, so both must keep using the same key
// builder.
std::optional<std::string> _build_partition_lookup_key_from_chunk(const Chunk& chunk) {
  auto entry = [&chunk](std::string_view key) -> host::Json {
    if (!chunk.metadata.is_object()) return nullptr;
    const auto found = chunk.metadata.find(key);
    return found == chunk.metadata.end() ? host::Json(nullptr) : *found;
  };
  const auto role = _normalize_text(entry("role"));
  const auto source = _normalize_text(entry(to_string(MemoryMetadataCategory::SOURCE)));
  const auto target = _normalize_text(entry(to_string(MemoryMetadataCategory::TARGET)));
  if (!role || !source || !target) return std::nullopt;
  return memory_maintenance::build_memory_partition_lookup_key(
      {.role = *role, .source = *source, .target = *target});
}

std::string _build_partition_lookup_key_from_target(const SemanticMemoryDedupeTarget& target) {
  // Every scope other than USER maps to the assistant role, so a new scope would need its own case
  // here.
  const std::string_view role = target.scope() == MemoryScope::USER ? ROLE_USER : ROLE_ASSISTANT;
  return memory_maintenance::build_memory_partition_lookup_key(
      {.role = role,
       .source = target.source() ? std::string_view(*target.source()) : std::string_view(),
       .target = target.target() ? std::string_view(*target.target()) : std::string_view()});
}

// ---- Decision ---------------------------------------------------------------------------------

host::Json SemanticMemoryDedupeDecision::normalize_group_memory_ids(host::Json data) {
  // "memory_ids" is accepted as another name for "group_memory_ids". When both are present the
  // latter wins and the former is left in place, where create() does not read it.
  if (!data.is_object() || data.contains("group_memory_ids") || !data.contains("memory_ids"))
    return data;
  // `data` is this function's own copy: the caller's mapping keeps its "memory_ids".
  host::Json ids = std::move(data["memory_ids"]);
  data.erase("memory_ids");
  data["group_memory_ids"] = std::move(ids);
  return data;
}

SemanticMemoryDedupeDecision SemanticMemoryDedupeDecision::create(host::Json input) {
  require_mapping(input, DECISION_MODEL);
  const host::Json prepared = normalize_group_memory_ids(std::move(input));
  Problems problems(DECISION_MODEL);
  // Without non_empty, a decision accepts "" for its event and ids, unlike a target.
  const TextRule required{.required = true};
  const TextRule nullable{};
  Fields fields{};
  // The "" fallback only lets reading continue so that later problems are collected too; a missing
  // event raises before the record is built.
  fields.event = read_text(prepared, "event", required, problems).value_or("");
  const auto scope = read_scope(prepared, problems);
  fields.user_id = read_text(prepared, "user_id", required, problems).value_or("");
  fields.agent_id = read_text(prepared, "agent_id", required, problems).value_or("");
  fields.source = read_text(prepared, "source", nullable, problems);
  fields.target = read_text(prepared, "target", nullable, problems);
  fields.group_memory_ids = read_text_list(prepared, "group_memory_ids", problems);
  fields.canonical_candidate_id = read_text(prepared, "canonical_candidate_id", nullable, problems);
  fields.canonical_memory_id = read_text(prepared, "canonical_memory_id", nullable, problems);
  fields.deleted_memory_ids = read_text_list(prepared, "deleted_memory_ids", problems);
  fields.failed_delete_memory_ids = read_text_list(prepared, "failed_delete_memory_ids", problems);
  fields.conflicting_metadata_keys = read_text_list(prepared, "conflicting_metadata_keys", problems);
  fields.reason = read_text(prepared, "reason", nullable, problems);
  if (const auto score = prepared.find("similarity_score");
      score != prepared.end() && !score->is_null()) {
    // Whole numbers are accepted and widened, so 1 is stored as 1.0. No range is checked, and a
    // missing or null score keeps the default.
    if (score->is_number()) fields.similarity_score = score->get<double>();
    else problems.add("similarity_score", "Input should be a valid number");
  }
  if (const auto updated = prepared.find("updated"); updated != prepared.end()) {
    // Null is refused here, unlike for the score, and so are 0 and 1. Only a missing key keeps the
    // default.
    if (updated->is_boolean()) fields.updated = updated->get<bool>();
    else problems.add("updated", "Input should be a valid boolean");
  }
  problems.raise_if_any();
  // Assigned last because the scope has a value for certain only once raise_if_any() has passed.
  fields.scope = *scope;
  return SemanticMemoryDedupeDecision(std::move(fields));
}

}  // namespace vesk_memory::dedupe
