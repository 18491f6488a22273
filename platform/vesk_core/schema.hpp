// The result row of every memory operation.
//
//   vesk_core::Chunk row{.id = "m1", .content = "likes tea", .metadata = {{"user_id", "u"}},
//                        .score = 0.92};
//
// A plain value: rows are handed on as built; content and score may be absent (null).
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"

namespace vesk_core {

struct Chunk {
  std::string id;
  std::optional<std::string> content;
  host::Json metadata = host::Json::object();  // text keys; values of any JSON kind, null too
  std::optional<double> score;

  // Field by field; defined in schema.cpp so that no includer instantiates the comparisons.
  bool operator==(const Chunk&) const;
};

}  // namespace vesk_core
