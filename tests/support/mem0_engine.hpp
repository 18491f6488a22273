// An in-process memory engine over the loopback OpenAI-compatible stand-in, for the engine's
// tests. Header-only: include it only in test binaries that link mem0.
//
//   EngineHarness h;
//   h.openai.push_reply(R"({"facts": ["likes tea"]})");
//   auto memory = h.engine();
//   host::Json added = test_support::run_task(memory->add(h.add_args(turns, "u1")));
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "host/value.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/surface.hpp"
#include "support/engine_config.hpp"
#include "support/openai_server.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace test_support::mem0_engine {

inline constexpr int DIMS = 64;

struct EngineHarness {
  test_support::OpenAIServer openai{{.dimensions = DIMS, .api_key = "sk-test"}};
  test_support::TempDir dir;

  // The native configuration: the "memory" store, and model and embedder on the stand-in.
  host::Value config(host::Value history_db_path = ":memory:") const {
    return engine_config({.openai_base_url = openai.base_url(),
                          .dims = DIMS,
                          .vector_store = memory_vector_store(DIMS),
                          .history_db_path = std::move(history_db_path)});
  }

  std::shared_ptr<mem0::AsyncMemory> engine(const mem0::EngineSurface& surface = mem0::engine_surface_2x()) const {
    return mem0::AsyncMemory::from_config(config(), surface);
  }
};

inline host::Value message(std::string role, std::string content) {
  return host::Value::map({{"role", std::move(role)}, {"content", std::move(content)}});
}

// Keyword arguments of one add for `user_id` (and `agent_id` when given).
inline host::Value add_args(host::Value messages, std::string user_id, bool infer = true,
                            std::string agent_id = "") {
  host::Value args = host::Value::map({{"messages", std::move(messages)}, {"user_id", std::move(user_id)}});
  if (!agent_id.empty()) args["agent_id"] = std::move(agent_id);
  args["infer"] = infer;
  return args;
}

template <class T>
T run(host::Task<T> task) {
  return run_task(std::move(task));
}

}  // namespace test_support::mem0_engine
