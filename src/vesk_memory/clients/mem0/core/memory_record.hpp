// MemoryRecord: the plain record of one stored memory, as the client layer passes it between
// target resolution, deletion and the deleted-row builder.
//
//   MemoryRecord record{.memory_id = "m1", .content = "likes tea", .metadata = {{"a", 1}}};
//   host::Json row = record.to_json();   // {"memory_id": "m1", "content": "likes tea", ...}
//
// An id or content that the provider row lacks (or holds as null) is std::nullopt.
#pragma once

#include <optional>
#include <string>

#include "host/json.hpp"

namespace vesk_memory::clients {

struct MemoryRecord {
  std::optional<std::string> memory_id;
  std::optional<std::string> content;
  host::Json metadata = host::Json::object();

  bool operator==(const MemoryRecord&) const = default;

  // {"memory_id", "content", "metadata"} in that order; a missing id or content is null.
  host::Json to_json() const {
    host::Json out = host::Json::object();
    out["memory_id"] = memory_id ? host::Json(*memory_id) : host::Json(nullptr);
    out["content"] = content ? host::Json(*content) : host::Json(nullptr);
    out["metadata"] = metadata;
    return out;
  }
};

}  // namespace vesk_memory::clients
