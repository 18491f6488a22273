// vesk_memory::clients (memory-service client core): Mem0BaseClient, the template of the six
// memory operations that the concrete memory clients derive from. The core's other modules
// (filter trees, response shaping, message mapping, importance, request records) are not part
// of this surface; include them by their own headers.
//
//   #include "vesk_memory/clients/mem0/core/core.hpp"
//   class MyClient : public vesk_memory::clients::Mem0BaseClient { ... };
#pragma once

#include "vesk_memory/clients/mem0/core/mem0_base_client.hpp"
