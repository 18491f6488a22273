// The engine's three root options beyond its provider sections: configuration version,
// history database path and the switch that turns the engine's own graph memory off.
//
//   host::Value options = build_default_mem0_backend_options();
//   // {"version": "v1.1", "history_db_path": ":memory:", "disable_graph": true}
//   std::string version = DEFAULT_MEM0_BACKEND_OPTIONS.version;
//
// Engine-native names and values live here so the public configuration builder never spells
// them; another backend would bring its own defaults instead.
#pragma once

#include <string>
#include <string_view>

#include "host/value.hpp"

namespace vesk_memory::backends {

// Backend-option keys of the three root options.
inline constexpr std::string_view MEM0_VERSION_KEY = "version";
inline constexpr std::string_view MEM0_HISTORY_DB_PATH_KEY = "history_db_path";
inline constexpr std::string_view MEM0_BACKEND_DISABLE_GRAPH_KEY = "disable_graph";

// Default root options for engine-backed configured memory. Values are not validated.
// NOTE: ":memory:" is SQLite's private in-memory database, so by default the engine keeps no
// history file.
struct Mem0BackendDefaults {
  std::string version = "v1.1";
  std::string history_db_path = ":memory:";
  bool disable_graph = true;

  // A new map {version, history_db_path, disable_graph} under the keys above, in that order;
  // it belongs to the caller.
  host::Value to_backend_options() const;

  bool operator==(const Mem0BackendDefaults&) const = default;
};

// The record with every default; const, so no caller can change it.
inline const Mem0BackendDefaults DEFAULT_MEM0_BACKEND_OPTIONS{};

// DEFAULT_MEM0_BACKEND_OPTIONS.to_backend_options(): a fresh map on every call, the starting
// backend options of one configuration builder.
host::Value build_default_mem0_backend_options();

}  // namespace vesk_memory::backends
