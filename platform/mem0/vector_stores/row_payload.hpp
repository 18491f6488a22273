// RowPayload: the payload a row read from a vector store carries, shared with the store and
// with every other row read from the same stored version, so a read copies no JSON.
//
//   const host::Json& payload = *row.payload;            // read it
//   if (row.payload->contains("data")) ...
//   host::Json mine = std::move(row.payload).take();     // a mapping of one's own to change
//
// NOTE: a payload is never changed through a row: the "memory" store hands the same parsed
// mapping to every reader, on several threads at once. Build a new payload to write one.
#pragma once

#include <memory>
#include <utility>

#include "host/json.hpp"

namespace mem0 {

class RowPayload {
 public:
  // An empty mapping.
  RowPayload() noexcept = default;
  // Takes `payload` over as a row's own; implicit, so a row is built from a mapping as before.
  RowPayload(host::Json payload);  // NOLINT(google-explicit-constructor)
  // A row's own mapping written in braces, read as host::Json reads them: {{"data", "x"}} is
  // the mapping {"data": "x"}.
  RowPayload(host::Json::initializer_list_t init) : RowPayload(host::Json(init)) {}

  // Shares a payload that a store keeps and never changes; take() always copies it.
  static RowPayload shared(std::shared_ptr<const host::Json> payload) noexcept;

  const host::Json& operator*() const noexcept { return _json ? *_json : empty(); }
  const host::Json* operator->() const noexcept { return &**this; }

  // The payload as a value of the caller's own: moved out when this row is its only holder,
  // else copied.
  host::Json take() &&;
  // The mapping to change or move from, when this row is its only holder; else null (the
  // mapping is shared: read it with *).
  host::Json* sole() & noexcept;

  // Rows compare by their payloads' contents, not by where those live.
  bool operator==(const RowPayload& other) const { return **this == *other; }

 private:
  static const host::Json& empty() noexcept;

  // Null for the empty mapping.
  std::shared_ptr<const host::Json> _json;
  // Whether _json was made from a row's own mapping (not defined const, so take() may move
  // out of it once no other row shares it).
  bool _own = false;
};

}  // namespace mem0
