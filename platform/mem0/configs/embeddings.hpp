// BaseEmbedderConfig: the engine's embedding settings.
//
//   auto config = mem0::BaseEmbedderConfig::from_kwargs(
//       host::Value::map({{"model", "text-embedding-3-small"}, {"embedding_dims", 384}}).as_map());
//
// The engine's own embedder creation builds this record from a section's "config" mapping and
// accepts only the names below; adapter configurations derive from it and add their own
// (an embedding invoker, say).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/value.hpp"

namespace mem0 {

class KwargsReader;

class BaseEmbedderConfig : public host::Object {
 public:
  BaseEmbedderConfig() = default;
  std::string type_name() const override { return "BaseEmbedderConfig"; }

  // Throws host::TypeError for an unknown name or a value of the wrong kind.
  static std::shared_ptr<BaseEmbedderConfig> from_kwargs(const host::Value::Map& kwargs);

  std::optional<std::string> model;
  std::optional<std::string> api_key;
  // Width of the vectors; absent means the model's own width.
  std::optional<std::int64_t> embedding_dims;
  // Base URL of an OpenAI-compatible API; absent means OPENAI_BASE_URL or the public API.
  std::optional<std::string> openai_base_url;

 protected:
  void read_standard_fields(KwargsReader& reader);
};

}  // namespace mem0
