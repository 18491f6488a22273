/*
 * Decides whether the installed engine may be patched, by its version and then by the shape of the
 * calls the patches rely on. The entry check fetches the engine's surface once, refuses a null
 * one, and hands the version text and then the parameter and field names to the helpers. A version
 * text is reduced to three numbers, so bounds are compared as numbers and not as text. Nothing is
 * cached besides the constant list of expected names, so each call judges the engine as it is
 * then. A refusal leaves as a host::RuntimeError, and a normal return means the check passed.
 */
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_version.hpp"

#include <algorithm>
#include <cctype>

#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "mem0/surface.hpp"

namespace vesk_memory::clients {
namespace {

// Inclusive lower bound; the ceiling below is exclusive. SUPPORTED_MEM0AI_VERSION_RANGE only words
// the error, so a change to either bound has to be made in that text too.
constexpr VersionKey MEM0_MIN_SUPPORTED_VERSION{0, 1, 117};
constexpr VersionKey MEM0_V3_VERSION_CEILING{3, 0, 0};
constexpr VersionKey MEM0_V2_VERSION_FLOOR{2, 0, 0};

// Order counts, because the lists are compared element by element. "llm" is the one name
// _assert_engine_surface lets an engine lack.
const std::vector<std::string>& expected_async_memory_add_params() {
  static const std::vector<std::string> names{"self",   "messages", "user_id",     "agent_id", "run_id",
                                              "metadata", "infer",  "memory_type", "prompt",   "llm"};
  return names;
}

std::string tuple_text(const std::vector<std::string>& names) {
  std::vector<host::Value> items(names.begin(), names.end());
  return host::py_repr_tuple(items);
}

}  // namespace

std::string _get_installed_mem0ai_version() {
  const mem0::EngineSurface* engine = mem0::installed_engine();
  if (engine == nullptr) throw host::in_own_words(host::RuntimeError("mem0ai is required for Mem0 SDK compatibility patches"));
  return engine->version;
}

// Whatever is not a digit only separates runs: "0.1.117" gives (0, 1, 117) and "2.1" gives (2, 1,
// 0). A pre-release ranks as its release, so "3.0.0rc1" becomes (3, 0, 0) and meets the ceiling.
// Text without digits gives (0, 0, 0), which is below the minimum.
VersionKey _version_key(std::string_view raw_version) {
  VersionKey key{0, 0, 0};
  std::size_t found = 0;
  std::size_t i = 0;
  while (i < raw_version.size() && found < key.size()) {
    if (!std::isdigit(static_cast<unsigned char>(raw_version[i]))) {
      ++i;
      continue;
    }
    long long number = 0;
    // Saturates instead of overflowing: such a run is far above every bound anyway.
    for (; i < raw_version.size() && std::isdigit(static_cast<unsigned char>(raw_version[i])); ++i) {
      // The largest value reachable is 9,999,999,999,999. The loop still consumes the rest of a
      // longer run, or its tail would be read as the next component.
      if (number < 1'000'000'000'000LL) number = number * 10 + (raw_version[i] - '0');
    }
    key[found++] = number;
  }
  return key;
}

void _assert_mem0ai_version_supported(const std::string& installed_version) {
  const VersionKey key = _version_key(installed_version);
  // Arrays compare from the first element on: (0, 1, 116) is refused, (0, 1, 117) and (2, 9, 9)
  // pass, (3, 0, 0) is refused.
  if (key < MEM0_MIN_SUPPORTED_VERSION || key >= MEM0_V3_VERSION_CEILING) {
    throw host::in_own_words(host::RuntimeError("Unsupported mem0ai version for vesk-memory SDK patches: " + installed_version +
                             ". Expected " + SUPPORTED_MEM0AI_VERSION_RANGE + "; validated with " +
                             VALIDATED_MEM0AI_VERSION + "."));
  }
}

bool is_mem0ai_v2_or_newer(std::optional<std::string> installed_version) {
  std::string version = installed_version.value_or("");
  // Only here is an engine needed: with a version text given, the answer comes from that text
  // alone, while without one a missing engine throws.
  if (version.empty()) version = _get_installed_mem0ai_version();
  return _version_key(version) >= MEM0_V2_VERSION_FLOOR;
}

void _assert_signature_params(std::string_view name, const std::vector<std::string>& actual,
                              const std::vector<std::string>& expected,
                              const std::vector<std::string>& optional_params) {
  if (actual == expected) return;
  // Each optional name is left out on its own, never two together. With expected (self, prompt,
  // llm) and optional llm, the only other list accepted is (self, prompt).
  for (const std::string& optional : optional_params) {
    const auto at = std::find(expected.begin(), expected.end(), optional);
    if (at == expected.end()) continue;
    std::vector<std::string> variant(expected.begin(), at);
    variant.insert(variant.end(), at + 1, expected.end());
    if (actual == variant) return;
  }
  throw host::in_own_words(host::RuntimeError("Incompatible Mem0 SDK: " + std::string(name) + " signature changed. Expected parameters " +
                           tuple_text(expected) + ", got " + tuple_text(actual) + "."));
}

// Tests presence only: unlike a signature, the fields may come in any order and with others beside
// them.
void _assert_memory_config_surface(const std::vector<std::string>& memory_config_fields) {
  const auto has = [&](std::string_view field) {
    return std::find(memory_config_fields.begin(), memory_config_fields.end(), field) != memory_config_fields.end();
  };
  if (!has("llm") || !has("embedder")) {
    throw host::in_own_words(host::RuntimeError("Incompatible Mem0 SDK: MemoryConfig must expose 'llm' and 'embedder' model fields"));
  }
}

void _assert_engine_surface(const mem0::EngineSurface& surface) {
  // The engine's factories keep their registries as typed members, so there is no registry
  // shape left to check here. The engine has no synchronous memory class: its AsyncMemory is
  // the one add and filter-processing surface the patches touch.
  _assert_signature_params("AsyncMemory.add", mem0::parameter_names(surface.async_memory_add),
                           expected_async_memory_add_params(), {"llm"});
  // No optional names are passed here or for the factory below, so both signatures must match
  // exactly.
  _assert_signature_params("AsyncMemory._process_metadata_filters",
                           mem0::parameter_names(surface.async_memory_process_metadata_filters),
                           {"self", "metadata_filters"});
  _assert_signature_params("EmbedderFactory.create", mem0::parameter_names(surface.embedder_factory_create),
                           {"provider_name", "config", "vector_config"});
  _assert_memory_config_surface(surface.memory_config_fields);
}

void assert_mem0_sdk_patch_compatibility() {
  const mem0::EngineSurface* engine = mem0::installed_engine();
  if (engine == nullptr) throw host::in_own_words(host::RuntimeError("mem0ai is required for Mem0 SDK compatibility patches"));
  _assert_mem0ai_version_supported(engine->version);
  _assert_engine_surface(*engine);
}

}  // namespace vesk_memory::clients
