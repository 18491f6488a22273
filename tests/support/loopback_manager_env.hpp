// LoopbackManagerEnv: the environment of a MemoryManager built with nothing configured, fixed
// for tests against the stand-in memory server. Nothing from the machine's environment may
// choose another provider, a guardrail setting or maintenance; a test may still set() more.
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
                  {"MEMORY_DEDUP_ENABLED", std::nullopt}} {}
};

}  // namespace test_support
