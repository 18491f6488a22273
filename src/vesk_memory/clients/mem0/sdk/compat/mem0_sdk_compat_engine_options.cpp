#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_engine_options.hpp"

#include <map>
#include <mutex>

#include "host/no_destructor.hpp"

namespace vesk_memory::clients {

namespace {

struct EngineOptionsRecord {
  std::mutex mutex;
  // Keyed by ownership, not address: a new engine at a dead one's address is another key.
  std::map<std::weak_ptr<const mem0::AsyncMemory>, Mem0SDKCompatOptions, std::owner_less<>> options;
};

EngineOptionsRecord& record() {
  // Hooks may still run on worker threads while the process exits.
  static host::NoDestructor<EngineOptionsRecord> instance;
  return *instance;
}

}  // namespace

void bind_sdk_compat_options(const std::shared_ptr<const mem0::AsyncMemory>& engine,
                                 const Mem0SDKCompatOptions& options) {
  if (!engine) return;
  EngineOptionsRecord& r = record();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.options, [](const auto& entry) { return entry.first.expired(); });
  r.options.insert_or_assign(std::weak_ptr<const mem0::AsyncMemory>(engine), options);
}

std::optional<Mem0SDKCompatOptions> _engine_compat_options(const mem0::AsyncMemory& engine) {
  const std::weak_ptr<const mem0::AsyncMemory> key = engine.weak_from_this();
  if (key.expired()) return std::nullopt;  // not owned by a shared pointer: never bound
  EngineOptionsRecord& r = record();
  std::lock_guard lock(r.mutex);
  const auto found = r.options.find(key);
  if (found == r.options.end()) return std::nullopt;
  return found->second;
}

bool _engine_wants(const mem0::AsyncMemory& engine, bool Mem0SDKCompatOptions::*patch_switch) {
  const std::optional<Mem0SDKCompatOptions> bound = _engine_compat_options(engine);
  return !bound || (*bound).*patch_switch;
}

}  // namespace vesk_memory::clients
