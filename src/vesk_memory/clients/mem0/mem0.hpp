// vesk_memory::clients (memory-service clients): DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE,
// Mem0BaseClient, Mem0Client and Mem0SDKClient, the client template and both concrete clients.
//
//   #include "vesk_memory/clients/mem0/mem0.hpp"
//   vesk_memory::clients::Mem0SDKClient client({.config = native_config});
//
// Filter trees, response shaping and the engine's compatibility layer are not part of this
// surface; include them by their own headers.
#pragma once

#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
