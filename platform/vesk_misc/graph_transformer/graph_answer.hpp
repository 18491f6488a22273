// Internal to vesk_misc's graph transformer; do not include directly.
//
// The prompt and answer format of LMBasedGraphTransformer, and the reading of an answer into
// a graph document.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/json.hpp"
#include "vesk_misc/graph_document.hpp"
#include "vesk_misc/graph_transformer_options.hpp"

namespace vesk_misc::detail {

// The system prompt: the task, the answer's shape and the allowed labels, if any.
std::string graph_system_prompt(const LMBasedGraphTransformerOptions& options);

// The JSON schema of an answer.
host::Json graph_answer_schema();

// The document an answer describes. `answer` is the parsed JSON when the invoker parsed it,
// else absent and `text` is parsed here; its texts and properties move into the document.
// Raises host::ValueError when the answer is not a JSON object with "nodes" and
// "relationships" lists. Applies strict mode.
GraphDocument read_graph_answer(std::optional<host::Json> answer, const std::string& text,
                                const LMBasedGraphTransformerOptions& options);

}  // namespace vesk_misc::detail
