// vesk_memory: a memory library for AI applications, built on an in-process memory engine or a
// memory service, with a simple interface for storing, searching and managing conversational
// memory.
//
//   #include "vesk_memory/vesk_memory.hpp"
//   vesk_memory::MemoryManager manager({.config = config});
//   auto rows = co_await manager.search({.query = "tea", .user_id = "u1", .agent_id = "a1"});
//
// This header declares what a host needs: the facade and its configuration types, the
// memory-client interface and the HTTP client, the provider enumeration, the memory
// language-model component types, the client factory and the public errors. Other entries have
// headers of their own: `builder/builder.hpp`, `memory_maintenance/memory_maintenance.hpp`,
// `chat_history_manager/chat_history_manager.hpp`, `knowledge/knowledge.hpp`, `llm/llm.hpp`,
// `guardrails/guardrails.hpp`, `backends/backends.hpp`, `clients/mem0/mem0.hpp`; the client
// constants are in `clients/clients.hpp`.
// NOTE: kept free of the chat-history manager, the Elasticsearch stores and the inference
// adapters, so that a host that uses none of them compiles none of them.
#pragma once

#include "vesk_memory/builder/build_memory_client.hpp"
#include "vesk_memory/clients/mem0/http/mem0_client.hpp"
#include "vesk_memory/clients/memory_client.hpp"
#include "vesk_memory/configuration/config.hpp"
#include "vesk_memory/configuration/knowledge_graph.hpp"
#include "vesk_memory/enums.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/llm/memory_component.hpp"
#include "vesk_memory/maintenance_contracts/errors.hpp"
#include "vesk_memory/memory_manager.hpp"
