// vesk_memory::clients (in-process engine client): DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE and
// Mem0SDKClient, the memory client over the in-process engine.
//
//   #include "vesk_memory/clients/mem0/sdk/client/client.hpp"
//   vesk_memory::clients::Mem0SDKClient client({.config = native_config});
#pragma once

#include "vesk_memory/clients/mem0/sdk/client/mem0_sdk_client.hpp"
