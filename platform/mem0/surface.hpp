// The memory engine's declared surface: its version and the parameter lists of the
// operations that outside code shapes its calls by, for each of the engine's two profiles.
//
//   const mem0::EngineSurface* engine = mem0::installed_engine();     // "2.x" unless changed
//   bool filters_only = !mem0::declares(engine->async_memory_search, "user_id");
//   { mem0::ScopedInstalledEngine legacy(&mem0::engine_surface_1x());  ... }
//
// Profiles:
//   "2.x" (version "2.0.1", the default): reads take the identifiers only at the root of
//       `filters` and count with `top_k`; metadata filters are nested trees with AND, OR and
//       NOT; the configuration takes "custom_instructions".
//   "1.x" (version "1.0.0"): reads take `user_id`, `agent_id`, `run_id` as arguments and count
//       with `limit`; metadata filters are flat key/condition pairs; the configuration takes
//       "custom_fact_extraction_prompt", "custom_update_memory_prompt", "graph_store" and
//       "enable_graph".
// The installed engine is process-wide: it is what a version check reads and what
// AsyncMemory::from_config builds unless told otherwise. Tests switch it with
// ScopedInstalledEngine; a null surface stands for "no engine installed".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mem0 {

enum class ParameterKind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Parameter {
  std::string name;
  ParameterKind kind = ParameterKind::positional_or_keyword;
  bool has_default = false;

  bool operator==(const Parameter&) const = default;
};

// A callable's declared parameters, in order. A method lists its receiver "self" first.
using Signature = std::vector<Parameter>;

// The parameter names in order.
std::vector<std::string> parameter_names(const Signature& signature);
// Whether a parameter of exactly this name is declared; catch-all parameters (var_positional,
// var_keyword) declare only their own name.
bool declares(const Signature& signature, std::string_view name);
// The parameter named `name`, or null.
const Parameter* find_parameter(const Signature& signature, std::string_view name);

struct EngineSurface {
  std::string profile;  // "2.x" or "1.x"
  std::string version;  // the version the installed engine reports

  // AsyncMemory operations called with keyword arguments (see memory/main.hpp).
  Signature async_memory_add;
  Signature async_memory_search;
  Signature async_memory_get_all;
  Signature async_memory_delete_all;
  // AsyncMemory._process_metadata_filters(self, metadata_filters), the replaceable hook.
  Signature async_memory_process_metadata_filters;
  // AsyncMemory._remove_memory_from_entity_store(self, memory_id, filters).
  Signature async_memory_remove_memory_from_entity_store;
  // EmbedderFactory.create(provider_name, config, vector_config), the replaceable create.
  Signature embedder_factory_create;
  // The history manager's add_history (db.add_history).
  Signature history_add_history;
  // The fields (root keys) MemoryConfig accepts, in declaration order.
  std::vector<std::string> memory_config_fields;
};

const EngineSurface& engine_surface_2x();
const EngineSurface& engine_surface_1x();
// The surface of profile "2.x" or "1.x". Throws host::ValueError "Unknown engine profile: <p>".
const EngineSurface& engine_surface(std::string_view profile);

// The process-wide installed engine; null when none is installed. Thread-safe.
const EngineSurface* installed_engine() noexcept;
void set_installed_engine(const EngineSurface* surface) noexcept;

// Installs `surface` for its lifetime, then puts back what was installed before.
class ScopedInstalledEngine {
 public:
  explicit ScopedInstalledEngine(const EngineSurface* surface) noexcept;
  ~ScopedInstalledEngine();
  ScopedInstalledEngine(const ScopedInstalledEngine&) = delete;
  ScopedInstalledEngine& operator=(const ScopedInstalledEngine&) = delete;

 private:
  const EngineSurface* _previous;
};

}  // namespace mem0
