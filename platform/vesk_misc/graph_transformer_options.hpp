// The settings of the language-model graph transformer (LMBasedGraphTransformer), declared
// apart from it so that code can describe one without the transformer being linked in.
//
//   vesk_misc::LMBasedGraphTransformerOptions options{.model_id = "gpt-5-nano",
//       .credentials = host::Json("sk-..."), .allowed_nodes = {{"Person", "Organization"}}};
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/json.hpp"
#include "vesk_inference/base_lm_invoker.hpp"

namespace vesk_misc {

// An allowed relationship: a type ("WORKS_AT"), or a (source type, type, target type) triple.
using AllowedRelationship = std::variant<std::string, std::array<std::string, 3>>;

struct LMBasedGraphTransformerOptions {
  // The model to ask. When absent, one is made from model_id and credentials.
  std::shared_ptr<vesk_inference::BaseLMInvoker> lm_invoker;
  // "openai/<model>" or a bare model name; read only without lm_invoker.
  std::optional<std::string> model_id;
  // For model_id: the API key as text, or a mapping with "api_key" and/or "base_url".
  std::optional<host::Json> credentials;
  // Request parameters of every call (a mapping), e.g. {"temperature": 0}.
  std::optional<host::Json> config;
  // Node types and relationships the model is asked to keep to.
  std::optional<std::vector<std::string>> allowed_nodes;
  std::optional<std::vector<AllowedRelationship>> allowed_relationships;
  // Drop what lies outside the allowed lists (and relationships that lost an endpoint).
  bool strict_mode = true;
  // Ask for answers following a JSON schema rather than any JSON object.
  bool use_structured_output = false;
};

}  // namespace vesk_misc
