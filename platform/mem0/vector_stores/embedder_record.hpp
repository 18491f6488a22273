// The embedder whose vectors a store holds, recorded by the store with its data: vectors of
// two embedders are not comparable (a search of a stored sentence by another model's vector
// finds nothing, with no error), so an engine whose embedder differs from the record is
// refused before it reads or writes anything.
//
//   EmbedderRecord mine{.provider = "vesk_inference", .model = "embed-3", .dims = 8, .endpoint = ""};
//   auto* keeper = dynamic_cast<SupportsEmbedderRecord*>(store.get());
//   if (keeper && !keeper->embedder_recorded(mine)) { /* confirm the stored vectors, then */ keeper->use_embedder(mine, true); }
//
// Two embedders are the same when their vectors are: the same model at the same endpoint
// (none for a model computed in this process) and the same width. The provider's name, which
// says only which class calls the model, is kept for messages and not compared.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/json.hpp"
#include "mem0/vector_stores/base.hpp"

namespace mem0 {

struct EmbedderRecord {
  std::string provider;  // the configuration's name for the class calling the model: for messages
  std::string model;     // the model computing the vectors; "" in a record of an earlier version
                         // for the provider's default model
  std::optional<std::int64_t> dims;
  // The endpoint the model is called at, as endpoint identities read (vesk_inference's
  // BaseEMInvoker::endpoint()): "" for a model computed in this process; nothing in a record an
  // earlier version wrote, which did not keep it.
  std::optional<std::string> endpoint;
  // Not stored: the configuration names no model, so the provider's default computes (how an
  // earlier version recorded such an embedder: provider and model "").
  bool model_by_default = false;

  // {"provider": ..., "model": ..., "dims": n or null, "endpoint": ...}.
  host::Json to_json() const;
  // The record `json` holds; nothing when it is not one (a damaged or foreign value).
  static std::optional<EmbedderRecord> from_json(const host::Json& json);
  // "model 'embed-3' at 'https://api.example/v1', 8 dimensions (provider 'vesk_inference')".
  std::string describe() const;
  // Whether the vectors of `configured` are the ones this record's embedder wrote: the same
  // width, model and endpoint. A record of an earlier version, which kept no endpoint, is taken
  // for the same model name; its empty model is its provider's default.
  bool same_vectors_as(const EmbedderRecord& configured) const;
};

// The store's record names another embedder than the engine's, or the store, keeping none,
// holds vectors that are not the engine's embedder's.
class EmbedderMismatchError : public virtual host::ValueError {
 public:
  // `store`: the store as a user knows it ("the memory store file '/x.db', collection 'mem0'");
  // `recorded`: what the record says (describe(), or that it cannot be read).
  EmbedderMismatchError(const std::string& store, const std::string& recorded, const EmbedderRecord& configured);
  // The store keeps no record, and the vectors it keeps for its stored texts are not the ones
  // `configured` gives them.
  static EmbedderMismatchError unrecorded(const std::string& store, const EmbedderRecord& configured);
  std::string class_name() const override { return "EmbedderMismatchError"; }
  std::string module_name() const override { return "mem0.vector_stores.embedder_record"; }

 private:
  EmbedderMismatchError() = default;
};

// A store that keeps the record of its embedder with its data.
class SupportsEmbedderRecord {
 public:
  virtual ~SupportsEmbedderRecord() = default;
  // The store as a user knows it, for messages.
  virtual std::string embedder_store_name() const = 0;
  // Whether the store records `embedder` (true: nothing more to do). EmbedderMismatchError
  // when it records, or an engine of this process has claimed it for, another one. False when
  // it has no record: the caller confirms its vectors, then calls use_embedder.
  virtual bool embedder_recorded(const EmbedderRecord& embedder) = 0;
  // Up to `count` stored rows whole, their vectors as stored: what an engine compares with its
  // own embedding of their texts before it takes a store without a record.
  virtual std::vector<WholeRow> sample_rows(std::size_t count) = 0;
  // Takes `embedder` as the store's: the record is written now when `record_now` (the engine
  // confirmed the stored vectors), else by the store's next write. EmbedderMismatchError when
  // another engine of this process took the store for another one meanwhile.
  virtual void use_embedder(const EmbedderRecord& embedder, bool record_now) = 0;
};

// The check embedder_recorded makes: nothing when `recorded` (the stored record's text, none
// when the store has none) is `configured`'s, else EmbedderMismatchError naming `store`.
void require_same_embedder(const std::string& store, const std::optional<host::Json>& recorded,
                           const EmbedderRecord& configured);

// The life of a store's record, the same for every store that keeps one: read at the open,
// claimed by the first engine of the process that takes a store without one, written with the
// store's next write (or at once) and then held as recorded.
// NOTE: its own lock: safe from several threads at once.
class EmbedderRecordLife {
 public:
  // The record the store holds, as read at its open (its text when it does not parse).
  void loaded(std::optional<host::Json> recorded);
  // As SupportsEmbedderRecord::embedder_recorded.
  bool recorded(const std::string& store, const EmbedderRecord& embedder) const;
  // Claims the store for `embedder`, checked against the record and any other claim; the
  // store writes unwritten() with its next write.
  void claim(const std::string& store, const EmbedderRecord& embedder);
  // The record a claim left for the store's next write, if any.
  std::optional<host::Json> unwritten() const;
  // The store wrote `record` (an unwritten() answer): it is the store's record from now on.
  void written(const host::Json& record);
  // The record the store holds, else the one a claim left for its next write; nothing when
  // neither (no engine took the store).
  std::optional<host::Json> held() const;
  // Whether the record the store holds was written (read at the open, or written since).
  bool written_already() const;

 private:
  mutable std::mutex _mutex;
  std::optional<host::Json> _recorded;
  std::optional<EmbedderRecord> _unwritten;
};

}  // namespace mem0
