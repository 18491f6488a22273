// The in-process engine path of the memory clients: the engine client and its parsing default.
#pragma once

#include "vesk_memory/clients/mem0/sdk/mem0_sdk_client.hpp"  // DEFAULT_MIN_PAYLOADS_FOR_PARALLEL_PARSE, Mem0SDKClient
