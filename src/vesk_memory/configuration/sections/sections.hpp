// The configuration builder's section builders, one per concern; the configuration builder
// holds one of each as its `memory_store`, `embedding`, `llm`, `reranker`, `guardrail` and
// `knowledge_graph` attributes.
#pragma once

#include "vesk_memory/configuration/sections/common.hpp"
#include "vesk_memory/configuration/sections/guardrail_builder.hpp"
#include "vesk_memory/configuration/sections/knowledge_graph_builders.hpp"
#include "vesk_memory/configuration/sections/lm_builders.hpp"
#include "vesk_memory/configuration/sections/storage_builders.hpp"
