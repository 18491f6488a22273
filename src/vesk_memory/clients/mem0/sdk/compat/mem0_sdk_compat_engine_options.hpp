// The compatibility switches each engine instance was built under. The main-module patches
// are process-wide hooks; through this record each of them acts only on the engines whose
// client turned its switch on, so clients with different switches each get their own.
//
//   bind_sdk_compat_options(engine, {.enable_nested_metadata_filters = true});   // the client
//   if (_engine_wants(self, &Mem0SDKCompatOptions::enable_nested_metadata_filters)) ...  // a patch
#pragma once

#include <memory>
#include <optional>

#include "mem0/memory/main.hpp"
#include "vesk_memory/clients/mem0/sdk/compat/mem0_sdk_compat_config.hpp"

namespace vesk_memory::clients {

// Ties `engine` to the switches of the client that built it (replacing an earlier record). The record lasts as long as
// the engine; records of engines that are gone are dropped along the way. A null engine is
// ignored.
void bind_sdk_compat_options(const std::shared_ptr<const mem0::AsyncMemory>& engine,
                                 const Mem0SDKCompatOptions& options);

// The switches recorded for `engine`, or nothing when no client recorded any.
std::optional<Mem0SDKCompatOptions> _engine_compat_options(const mem0::AsyncMemory& engine);

// Whether an installed patch serves `engine`: its switch is on in the engine's record, or the
// engine has no record (built outside a client, it gets every patch installed).
bool _engine_wants(const mem0::AsyncMemory& engine, bool Mem0SDKCompatOptions::*patch_switch);

}  // namespace vesk_memory::clients
