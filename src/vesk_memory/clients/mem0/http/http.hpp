// vesk_memory::clients (HTTP memory-service clients): AsyncSelfHostedMemoryClient, the REST
// client of a self-hosted memory server, and Mem0Client, the memory client over it or over
// the hosted platform.
//
//   #include "vesk_memory/clients/mem0/http/http.hpp"
//   vesk_memory::clients::Mem0Client client({.api_key = "k"});
#pragma once

#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"
