// The engine compatibility layer: what the in-process engine client calls before it builds
// its engine. It strips this library's private configuration keys, checks the installed
// engine, and installs (and takes back) the run-time patches the configuration needs.
//
//   auto [config, options] = resolve_sdk_compat_config(raw_config);   // once, at construction
//   SdkCompatInstallation installed = install_sdk_compat_patches(config, options);
//   try { engine = mem0::AsyncMemory::from_config(config); }
//   catch (...) { uninstall_sdk_compat_patches(installed); throw; }   // only what this build took
//   bind_sdk_compat_options(engine, options);          // the main-module patches follow `options`
//
// The patches act on the engine's process-wide extension points, in three layers:
//   - vector-store layer: the store provider "elasticsearch" builds ElasticsearchDB;
//   - inference-library layer: the providers "vesk_inference" of the language-model and
//     embedder factories, the relaxed section policy of the engine configuration, and the
//     embedder create function;
//   - main-module layer: the add interceptor that applies a custom fact-extraction prompt,
//     and the nested metadata filter processing. Each is installed by the first install whose
//     options turn it on, and serves only the engines bound to options that turn it on (and
//     engines never bound).
// Every layer is reference-counted: each install holds every layer its configuration and
// options need (installing the ones not yet installed) and hands back an SdkCompatInstallation
// naming what it holds. Releasing that installation restores a layer only when no other
// install still holds it, so one client's failed engine build never takes the patches from
// under the other live clients. Closing a client keeps its holds: the patches stay installed.
//
// Errors: host::RuntimeError "mem0ai is required for Mem0 SDK compatibility patches" when no
// engine is installed; the version and surface refusals of assert_mem0_sdk_patch_compatibility
// (mem0_sdk_compat_version.hpp), raised before anything changes.
// NOTE: install and removal are serialised by one process-wide lock; engine use is not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/value.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_config.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_engine_options.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_version.hpp"

namespace vesk_memory::clients {

// The three patch layers, in the order install applies them.
enum class SdkCompatLayer { vector_store, vesk_inference, mem0_main };

// The holds one install took on the patch layers. Move-only. Destroying it keeps the holds
// (closing a client leaves its patches installed); give it to uninstall_sdk_compat_patches to
// release them.
class SdkCompatInstallation {
 public:
  SdkCompatInstallation() = default;
  SdkCompatInstallation(SdkCompatInstallation&& other) noexcept;
  SdkCompatInstallation& operator=(SdkCompatInstallation&& other) noexcept;
  SdkCompatInstallation(const SdkCompatInstallation&) = delete;
  SdkCompatInstallation& operator=(const SdkCompatInstallation&) = delete;
  ~SdkCompatInstallation() = default;

  // The layers this installation holds, in install order.
  std::vector<SdkCompatLayer> layers() const;
  bool empty() const noexcept { return _holds.empty(); }

 private:
  friend class SdkCompatPatchState;

  struct Hold {
    SdkCompatLayer layer;
    std::uint64_t generation;  // the layer's installation this hold belongs to
  };
  std::vector<Hold> _holds;
};

// Checks the engine (assert_mem0_sdk_patch_compatibility), then, under the patch lock, holds
// every layer that `config` and `options` need, installing each layer not installed yet:
//   - vector-store layer: the "vector_store" section's provider (else, when that gives none,
//     the "memory_store" section's) is exactly "elasticsearch";
//   - inference-library layer: the "llm" or the "embedder" provider is exactly "vesk_inference";
//   - main-module layer: either switch of `options` is on (absent options: both off).
// A layer already installed is held as it is, never installed again or replaced; only the
// main-module layer gains the patch of a switch that no earlier install turned on. When a
// layer fails midway, what it changed so far is put back before the error propagates, and
// the layers this call took before it are released again.
SdkCompatInstallation install_sdk_compat_patches(const host::Value& config = host::Value(),
                                                 std::optional<Mem0SDKCompatOptions> options = std::nullopt);

// Releases the holds of one installation (then empty); a layer nobody holds any more is put
// back exactly as it was before its install. Holds of layers removed meanwhile by the full
// removal below are ignored. A restore that fails keeps its layer recorded and held, and the
// error propagates (the installation keeps the holds not yet released).
void uninstall_sdk_compat_patches(SdkCompatInstallation& installation);

// Removes every installed layer, whoever holds it, in install order, and forgets every hold.
// Does nothing when nothing is installed. A restore that fails keeps its layer and the later
// ones recorded, and the error propagates; calling again resumes with them.
void uninstall_sdk_compat_patches();

// Holds the patches for one block: installs on construction, releases its own holds on
// destruction (other holders keep theirs). An install that fails throws from the constructor
// and leaves nothing to release.
class ScopedSdkCompatPatches {
 public:
  explicit ScopedSdkCompatPatches(const host::Value& config = host::Value(),
                                  std::optional<Mem0SDKCompatOptions> options = std::nullopt);
  ~ScopedSdkCompatPatches();
  ScopedSdkCompatPatches(const ScopedSdkCompatPatches&) = delete;
  ScopedSdkCompatPatches& operator=(const ScopedSdkCompatPatches&) = delete;

  // Releases now; errors of a restore propagate (the destructor swallows them).
  void release();

 private:
  SdkCompatInstallation _installation;
};

// The layers installed now, in install order (for diagnostics and tests).
std::vector<SdkCompatLayer> installed_sdk_compat_layers();

// A store provider name from a configuration section: the section's "provider" when the
// section is a mapping and the provider a non-empty text, else nothing.
std::optional<std::string> _extract_provider(const host::Value& config, std::string_view section_key);

}  // namespace vesk_memory::clients
