// vesk_memory::clients (in-process engine path): DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE and
// Mem0SDKClient, the memory client over the in-process engine.
//
//   #include "vesk_memory/clients/mem0/sdk/sdk.hpp"
//   vesk_memory::clients::Mem0SDKClient client({.config = native_config});
//
// The engine's Elasticsearch store, its inference bridge and its compatibility layer are not
// part of this surface; include them by their module headers (elasticsearch/elasticsearch.hpp,
// inference/inference.hpp, compat/compat.hpp).
#pragma once

#include "vesk_memory/clients/mem0/sdk/client/client.hpp"
