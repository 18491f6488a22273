#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat.hpp"

#include <array>
#include <exception>
#include <mutex>

#include "host/no_destructor.hpp"

#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_factories.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_main.hpp"

namespace vesk_memory::clients {

// The process-wide patch record and the holds on each layer, behind one plain lock.
class SdkCompatPatchState {
 public:
  static SdkCompatPatchState& instance() {
    // Stays usable during exit: a client's engine build may still be running on a thread.
    static host::NoDestructor<SdkCompatPatchState> state;
    return *state;
  }

  SdkCompatInstallation install(const std::vector<SdkCompatLayer>& needed, const Mem0SDKCompatOptions& options) {
    std::lock_guard lock(_patch_lock);
    SdkCompatInstallation installation;
    for (SdkCompatLayer layer : needed) {
      try {
        if (!recorded(layer)) {
          install_layer(layer, options);
        } else if (layer == SdkCompatLayer::mem0_main) {
          // A later client's switches count too: the layer gains each patch it lacks.
          _install_mem0_main_patches(*_mem0_main, options);
        }
      } catch (...) {
        // The layers this call took before the failing one go back like a failed build's.
        const std::exception_ptr error = std::current_exception();
        try {
          release_locked(installation);
        } catch (...) {
          // The install's own error is the one the caller needs.
        }
        std::rethrow_exception(error);
      }
      LayerState& state = layer_state(layer);
      ++state.holders;
      installation._holds.push_back({layer, state.generation});
    }
    return installation;
  }

  void release(SdkCompatInstallation& installation) {
    std::lock_guard lock(_patch_lock);
    release_locked(installation);
  }

  void uninstall_all() {
    std::lock_guard lock(_patch_lock);
    for (SdkCompatLayer layer : ALL_LAYERS) {
      if (!recorded(layer)) continue;
      restore_layer(layer);
      layer_state(layer).holders = 0;
    }
  }

  std::vector<SdkCompatLayer> installed() const {
    std::lock_guard lock(_patch_lock);
    std::vector<SdkCompatLayer> layers;
    for (SdkCompatLayer layer : ALL_LAYERS) {
      if (recorded(layer)) layers.push_back(layer);
    }
    return layers;
  }

 private:
  static constexpr std::array<SdkCompatLayer, 3> ALL_LAYERS{SdkCompatLayer::vector_store, SdkCompatLayer::vesk_inference,
                                                            SdkCompatLayer::mem0_main};

  struct LayerState {
    std::uint64_t generation = 0;  // which installation of the layer the holders hold
    std::size_t holders = 0;
  };

  // REQUIRES: _patch_lock is held. A hold whose layer was removed meanwhile (or installed
  // again since) is dropped without effect. On a failing restore, the failing hold and the
  // ones after it stay with the installation.
  void release_locked(SdkCompatInstallation& installation) {
    auto& holds = installation._holds;
    while (!holds.empty()) {
      const SdkCompatInstallation::Hold hold = holds.front();
      LayerState& state = layer_state(hold.layer);
      if (recorded(hold.layer) && state.generation == hold.generation && state.holders > 0) {
        if (state.holders == 1) restore_layer(hold.layer);
        --state.holders;
      }
      holds.erase(holds.begin());
    }
  }

  bool recorded(SdkCompatLayer layer) const {
    switch (layer) {
      case SdkCompatLayer::vector_store:
        return _elasticsearch_provider.has_value();
      case SdkCompatLayer::vesk_inference:
        return _vesk_inference.has_value();
      case SdkCompatLayer::mem0_main:
        break;
    }
    return _mem0_main.has_value();
  }

  LayerState& layer_state(SdkCompatLayer layer) { return _layers[static_cast<std::size_t>(layer)]; }

  // REQUIRES: _patch_lock is held and `layer` is not recorded. A layer that fails has put
  // back what it changed; nothing is recorded then.
  void install_layer(SdkCompatLayer layer, const Mem0SDKCompatOptions& options) {
    switch (layer) {
      case SdkCompatLayer::vector_store:
        _elasticsearch_provider = _install_elasticsearch_vector_factory_patch();
        break;
      case SdkCompatLayer::vesk_inference:
        _vesk_inference = _install_vesk_inference_patches();
        break;
      case SdkCompatLayer::mem0_main: {
        _Mem0MainPatchStash stash;
        _install_mem0_main_patches(stash, options);
        _mem0_main = std::move(stash);
        break;
      }
    }
    layer_state(layer) = {_next_generation++, 0};
  }

  // REQUIRES: _patch_lock is held and `layer` is recorded. The record is dropped only once
  // the restore succeeded.
  void restore_layer(SdkCompatLayer layer) {
    switch (layer) {
      case SdkCompatLayer::vector_store:
        _restore_elasticsearch_vector_factory(*_elasticsearch_provider);
        _elasticsearch_provider.reset();
        break;
      case SdkCompatLayer::vesk_inference:
        _restore_vesk_inference_patches(*_vesk_inference);
        _vesk_inference.reset();
        break;
      case SdkCompatLayer::mem0_main:
        _restore_mem0_main_add_and_metadata_filters(*_mem0_main);
        _mem0_main.reset();
        break;
    }
  }

  // A plain lock: no installer or restore calls back into install or removal.
  mutable std::mutex _patch_lock;
  // Guarded by _patch_lock: the patch record, one field per layer, and the holds.
  std::optional<_FactoryProviderStash> _elasticsearch_provider;
  std::optional<_VeskInferencePatchStash> _vesk_inference;
  std::optional<_Mem0MainPatchStash> _mem0_main;
  std::array<LayerState, 3> _layers{};
  std::uint64_t _next_generation = 1;
};

SdkCompatInstallation::SdkCompatInstallation(SdkCompatInstallation&& other) noexcept
    : _holds(std::exchange(other._holds, {})) {}

SdkCompatInstallation& SdkCompatInstallation::operator=(SdkCompatInstallation&& other) noexcept {
  if (this != &other) _holds = std::exchange(other._holds, {});
  return *this;
}

std::vector<SdkCompatLayer> SdkCompatInstallation::layers() const {
  std::vector<SdkCompatLayer> layers;
  for (const Hold& hold : _holds) layers.push_back(hold.layer);
  return layers;
}

std::optional<std::string> _extract_provider(const host::Value& config, std::string_view section_key) {
  if (!config.is_map()) return std::nullopt;
  const host::Value* section = config.find(section_key);
  if (section == nullptr || !section->is_map()) return std::nullopt;
  const host::Value* provider = section->find("provider");
  if (provider == nullptr || !provider->is_string() || provider->as_string().empty()) return std::nullopt;
  return provider->as_string();
}

SdkCompatInstallation install_sdk_compat_patches(const host::Value& config, std::optional<Mem0SDKCompatOptions> options) {
  assert_mem0_sdk_patch_compatibility();
  const Mem0SDKCompatOptions effective = options.value_or(Mem0SDKCompatOptions{});
  std::optional<std::string> store_provider = _extract_provider(config, "vector_store");
  if (!store_provider) store_provider = _extract_provider(config, "memory_store");
  const std::optional<std::string> llm_provider = _extract_provider(config, "llm");
  const std::optional<std::string> embedder_provider = _extract_provider(config, "embedder");

  std::vector<SdkCompatLayer> needed;
  if (store_provider == "elasticsearch") needed.push_back(SdkCompatLayer::vector_store);
  if (llm_provider == "vesk_inference" || embedder_provider == "vesk_inference") {
    needed.push_back(SdkCompatLayer::vesk_inference);
  }
  if (effective.enable_custom_fact_extraction_prompt || effective.enable_nested_metadata_filters) {
    needed.push_back(SdkCompatLayer::mem0_main);
  }
  return SdkCompatPatchState::instance().install(needed, effective);
}

void uninstall_sdk_compat_patches(SdkCompatInstallation& installation) {
  SdkCompatPatchState::instance().release(installation);
}

void uninstall_sdk_compat_patches() { SdkCompatPatchState::instance().uninstall_all(); }

ScopedSdkCompatPatches::ScopedSdkCompatPatches(const host::Value& config, std::optional<Mem0SDKCompatOptions> options)
    : _installation(install_sdk_compat_patches(config, options)) {}

ScopedSdkCompatPatches::~ScopedSdkCompatPatches() {
  try {
    release();
  } catch (...) {
    // A destructor cannot report it; the layer stays recorded and the next removal retries.
  }
}

void ScopedSdkCompatPatches::release() { uninstall_sdk_compat_patches(_installation); }

std::vector<SdkCompatLayer> installed_sdk_compat_layers() { return SdkCompatPatchState::instance().installed(); }

}  // namespace vesk_memory::clients
