// What the embedded store's kill test and its child share: the store's configuration and the
// rows it starts from.
#pragma once

#include <chrono>
#include <string>

#include "host/clock.hpp"
#include "host/json.hpp"
#include "host/time.hpp"
#include "host/value.hpp"

namespace embedded_kill_road {

inline constexpr const char* COLLECTION = "memories";
inline constexpr int DIMS = 2;

// The manager configuration of a "memory" store in `path`.
inline host::Value store_config(const std::string& path) {
  return host::Value::map(
      {{"memory_store",
        host::Value::map({{"provider", "memory"},
                          {"config", host::Value::map({{"path", path}, {"collection_name", COLLECTION},
                                                       {"embedding_model_dims", DIMS}})}})}});
}

// A memory of one owner written `age_days` ago.
inline host::Json owner_row(const std::string& text, int age_days) {
  const std::string when = host::isoformat_utc(host::system_clock().now() - std::chrono::days{age_days});
  return host::Json{{"data", text},   {"user_id", "alice"}, {"role", "user"},         {"source", "alice"},
                    {"target", "agent"}, {"created_at", when}, {"updated_at", when}};
}

}  // namespace embedded_kill_road
