// The gate in front of the engine patches: the installed engine's version must lie in the
// supported range, and the engine surfaces the patches touch must keep their declared shape.
// Everything is read from the engine's declared surface data (mem0/surface.hpp), never from
// whatever hook happens to be installed, so a check made while patches are in place sees the
// engine's own shape.
//
//   assert_mem0_sdk_patch_compatibility();          // throws host::RuntimeError on a refusal
//   bool v2 = is_mem0ai_v2_or_newer();              // the installed engine follows 2.x
//   is_mem0ai_v2_or_newer("2.0.0rc1") == true;
//
// Errors (host::RuntimeError, texts exact):
//   "mem0ai is required for Mem0 SDK compatibility patches" (no engine installed);
//   "Unsupported mem0ai version for vesk-memory SDK patches: <v>. Expected >=0.1.117,<3.0.0;
//    validated with 2.0.1.";
//   "Incompatible Mem0 SDK: <name> signature changed. Expected parameters <tuple>, got <tuple>.";
//   "Incompatible Mem0 SDK: MemoryConfig must expose 'llm' and 'embedder' model fields".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mem0 {
struct EngineSurface;
}

namespace vesk_memory::clients {

inline constexpr const char* SUPPORTED_MEM0AI_VERSION_RANGE = ">=0.1.117,<3.0.0";
inline constexpr const char* VALIDATED_MEM0AI_VERSION = "2.0.1";

using VersionKey = std::array<long long, 3>;

// Whether the given version text, or the installed engine's version when it is absent or
// empty, is at or above 2.0.0. Does not check the supported range.
bool is_mem0ai_v2_or_newer(std::optional<std::string> installed_version = std::nullopt);

// Runs every check, first failure wins: version range, AsyncMemory.add,
// AsyncMemory._process_metadata_filters, EmbedderFactory.create, MemoryConfig fields.
void assert_mem0_sdk_patch_compatibility();

// The installed engine's version text.
std::string _get_installed_mem0ai_version();
// The first three runs of decimal digits, padded with zeros: "2.0.0rc1" -> (2, 0, 0).
VersionKey _version_key(std::string_view raw_version);
void _assert_mem0ai_version_supported(const std::string& installed_version);
// Refuses `actual` unless it equals `expected` or `expected` without one of `optional_params`.
void _assert_signature_params(std::string_view name, const std::vector<std::string>& actual,
                              const std::vector<std::string>& expected,
                              const std::vector<std::string>& optional_params = {});
void _assert_memory_config_surface(const std::vector<std::string>& memory_config_fields);
// The surface checks on one declared engine surface.
void _assert_engine_surface(const mem0::EngineSurface& surface);

}  // namespace vesk_memory::clients
