/*
 * Builds two fixed tables of parameter lists, one per engine profile, and keeps one process-wide
 * pointer to the table in force. Each table is made on first use inside its accessor and then
 * stays at one address, so installing it means swapping a pointer, not copying lists. Lookups walk
 * a signature from the front by exact name. Ownership never moves with the pointer: whoever
 * installs a surface must keep it alive for as long as it can be read.
 */
#include "mem0/surface.hpp"

#include <atomic>

#include "host/errors.hpp"

namespace mem0 {
namespace {

using K = ParameterKind;

// These four helpers set kind and default flag together: self and required have no default,
// optional and keyword do. Every keyword-only parameter built here can therefore be left out of a
// call.
Parameter self() { return {"self", K::positional_or_keyword, false}; }
Parameter required(std::string name) { return {std::move(name), K::positional_or_keyword, false}; }
Parameter optional(std::string name) { return {std::move(name), K::positional_or_keyword, true}; }
Parameter keyword(std::string name) { return {std::move(name), K::keyword_only, true}; }

Signature add_signature(bool with_llm) {
  Signature signature{self(),           required("messages"),   keyword("user_id"),
                      keyword("agent_id"), keyword("run_id"),    keyword("metadata"),
                      keyword("infer"),    keyword("memory_type"), keyword("prompt")};
  // Appended last, so the longer list is the shorter one plus a trailing name: ten entries against
  // nine.
  if (with_llm) signature.push_back(keyword("llm"));
  return signature;
}

Signature delete_all_signature() {
  return {self(), keyword("user_id"), keyword("agent_id"), keyword("run_id")};
}

Signature history_signature() {
  return {self(),
          required("memory_id"),
          required("old_memory"),
          required("new_memory"),
          required("event"),
          optional("created_at"),
          optional("updated_at"),
          optional("actor_id"),
          optional("role"),
          optional("is_deleted")};
}

EngineSurface make_2x() {
  EngineSurface s;
  s.profile = "2.x";
  s.version = "2.0.1";
  s.async_memory_add = add_signature(true);
  s.async_memory_search = {self(),           required("query"),     keyword("filters"),
                           keyword("top_k"), keyword("threshold"),  keyword("rerank")};
  s.async_memory_get_all = {self(), keyword("filters"), keyword("top_k")};
  // Identifiers remain arguments here although this profile's search and get_all lack them, so a
  // check for user_id must look at the signature of the operation being called.
  s.async_memory_delete_all = delete_all_signature();
  s.async_memory_process_metadata_filters = {self(), required("metadata_filters")};
  s.async_memory_remove_memory_from_entity_store = {self(), required("memory_id"), required("filters")};
  s.embedder_factory_create = {required("provider_name"), required("config"), optional("vector_config")};
  s.history_add_history = history_signature();
  s.memory_config_fields = {"vector_store", "llm",      "embedder", "history_db_path",
                            "version",      "reranker", "custom_instructions"};
  return s;
}

EngineSurface make_1x() {
  EngineSurface s;
  s.profile = "1.x";
  s.version = "1.0.0";
  s.async_memory_add = add_signature(false);
  s.async_memory_search = {self(),           required("query"),   keyword("user_id"),
                           keyword("agent_id"), keyword("run_id"), keyword("limit"),
                           keyword("filters"),  keyword("threshold"), keyword("rerank")};
  s.async_memory_get_all = {self(),           keyword("user_id"), keyword("agent_id"),
                            keyword("run_id"), keyword("filters"), keyword("limit")};
  s.async_memory_delete_all = delete_all_signature();
  s.async_memory_process_metadata_filters = {self(), required("metadata_filters")};
  s.async_memory_remove_memory_from_entity_store = {self(), required("memory_id"), required("filters")};
  s.embedder_factory_create = {required("provider_name"), required("config"), optional("vector_config")};
  s.history_add_history = history_signature();
  s.memory_config_fields = {"vector_store",
                            "llm",
                            "embedder",
                            "history_db_path",
                            "version",
                            "reranker",
                            "graph_store",
                            "enable_graph",
                            "custom_fact_extraction_prompt",
                            "custom_update_memory_prompt"};
  return s;
}

std::atomic<const EngineSurface*>& installed_slot() {
  // The accessor call builds the 2.x table before the slot first exists, so the initial pointer
  // refers to a finished surface.
  static std::atomic<const EngineSurface*> slot{&engine_surface_2x()};
  return slot;
}

}  // namespace

std::vector<std::string> parameter_names(const Signature& signature) {
  std::vector<std::string> names;
  names.reserve(signature.size());
  for (const Parameter& parameter : signature) names.push_back(parameter.name);
  return names;
}

bool declares(const Signature& signature, std::string_view name) {
  return find_parameter(signature, name) != nullptr;
}

// The result points into the caller's vector and is valid only while that vector lives unchanged.
// With duplicate names the first one wins.
const Parameter* find_parameter(const Signature& signature, std::string_view name) {
  for (const Parameter& parameter : signature) {
    if (parameter.name == name) return &parameter;
  }
  return nullptr;
}

const EngineSurface& engine_surface_2x() {
  static const EngineSurface surface = make_2x();
  return surface;
}

const EngineSurface& engine_surface_1x() {
  static const EngineSurface surface = make_1x();
  return surface;
}

// The text must match in full: "2.0.1", a version and not a profile, throws just as an empty text
// does.
const EngineSurface& engine_surface(std::string_view profile) {
  if (profile == "2.x") return engine_surface_2x();
  if (profile == "1.x") return engine_surface_1x();
  throw host::ValueError("Unknown engine profile: " + std::string(profile));
}

const EngineSurface* installed_engine() noexcept { return installed_slot().load(); }

void set_installed_engine(const EngineSurface* surface) noexcept { installed_slot().store(surface); }

// One exchange both reads the old pointer and installs the new one, so an install by another
// thread cannot slip in between and be lost.
ScopedInstalledEngine::ScopedInstalledEngine(const EngineSurface* surface) noexcept
    : _previous(installed_slot().exchange(surface)) {}

// Stores the saved pointer without looking at what is installed now, so nested scopes must end in
// reverse order. If A and then B are opened and A ends first, B's end reinstalls A's surface.
ScopedInstalledEngine::~ScopedInstalledEngine() { installed_slot().store(_previous); }

}  // namespace mem0
