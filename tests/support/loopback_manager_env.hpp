// LoopbackManagerEnv: the environment of a MemoryManager built with nothing configured, fixed
// for tests against the stand-in memory server. Nothing from the machine's environment may
// choose another provider, a guardrail setting, maintenance or the knowledge graph; a test may
// still set() more.
//
//   test_support::LoopbackManagerEnv env;
//   env.set("MEM0_API_KEY", "server-key");
#pragma once

#include <optional>

#include "support/env.hpp"

namespace test_support {

class LoopbackManagerEnv : public ScopedEnv {
 public:
  LoopbackManagerEnv()
      : ScopedEnv{{"MEMORY_PROVIDER", std::nullopt},
                  {"MEM0_API_KEY", std::nullopt},
                  {"TIMEOUT_SEC", "10"},
                  {"MEM0_DEFAULT_USER_ID", std::nullopt},
                  {"MEMORY_INPUT_GUARDRAIL_PROVIDER", std::nullopt},
                  {"MEMORY_INPUT_GUARDRAIL_BANNED_PHRASES", std::nullopt},
                  {"MEMORY_INPUT_GUARDRAIL_MODEL_NAME", std::nullopt},
                  {"MEMORY_RETENTION_ENABLED", std::nullopt},
                  {"MEMORY_DEDUP_ENABLED", std::nullopt},
                  {"NEO4J_URI", std::nullopt},
                  {"NEO4J_USER", std::nullopt},
                  {"NEO4J_PASSWORD", std::nullopt},
                  {"KNOWLEDGE_GRAPH_STORE_PROVIDER", std::nullopt},
                  {"KNOWLEDGE_GRAPH_LLM_MODEL_ID", std::nullopt},
                  {"KNOWLEDGE_GRAPH_LLM_CONFIG_JSON", std::nullopt},
                  {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS_JSON", std::nullopt},
                  {"KNOWLEDGE_GRAPH_LLM_CREDENTIALS", std::nullopt},
                  {"OPENAI_API_KEY", std::nullopt}} {}
};

}  // namespace test_support
