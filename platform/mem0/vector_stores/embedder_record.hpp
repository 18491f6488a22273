// The embedder whose vectors a store holds, recorded by the store with its data: vectors of
// two embedders are not comparable (a search of a stored sentence by another model's vector
// finds nothing, with no error), so an engine whose embedder differs from the record is
// refused before it reads or writes anything.
//
//   EmbedderRecord mine{.provider = "vesk_inference", .model = "embed-3", .dims = 8};
//   if (auto* keeper = dynamic_cast<SupportsEmbedderRecord*>(store.get())) keeper->use_embedder(mine);
//
// A store with no record (new, or written by an earlier version) is taken as it is and gets
// the record with its next write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/errors.hpp"
#include "host/json.hpp"

namespace mem0 {

struct EmbedderRecord {
  std::string provider;
  std::string model;  // empty: the provider's default model
  std::optional<std::int64_t> dims;

  bool operator==(const EmbedderRecord&) const = default;

  // {"provider": ..., "model": ..., "dims": n or null}.
  host::Json to_json() const;
  // The record `json` holds; nothing when it is not one (a damaged or foreign value).
  static std::optional<EmbedderRecord> from_json(const host::Json& json);
  // "provider 'vesk_inference', model 'embed-3', 8 dimensions", for messages.
  std::string describe() const;
};

// The store's record names another embedder than the engine's.
class EmbedderMismatchError : public virtual host::ValueError {
 public:
  // `store`: the store as a user knows it ("the memory store file '/x.db', collection 'mem0'");
  // `recorded`: what the record says (describe(), or that it cannot be read).
  EmbedderMismatchError(const std::string& store, const std::string& recorded, const EmbedderRecord& configured);
  std::string class_name() const override { return "EmbedderMismatchError"; }
  std::string module_name() const override { return "mem0.vector_stores.embedder_record"; }
};

// A store that keeps the record of its embedder with its data.
class SupportsEmbedderRecord {
 public:
  virtual ~SupportsEmbedderRecord() = default;
  // Takes `embedder` as the store's: EmbedderMismatchError when the store records (or an engine
  // of this process has claimed it for) another one; else, when the store has no record yet,
  // the store's next write records it.
  virtual void use_embedder(const EmbedderRecord& embedder) = 0;
};

// The check use_embedder makes: nothing when `recorded` (the stored record's text, none when
// the store has none) is `configured`'s, else EmbedderMismatchError naming `store`.
void require_same_embedder(const std::string& store, const std::optional<host::Json>& recorded,
                           const EmbedderRecord& configured);

}  // namespace mem0
