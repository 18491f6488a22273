// The engine's in-memory store with a recorder, registered under the store provider
// "recording" for the life of a RecordingStoreProvider: tests see every list() and delete_()
// the engine makes, can hide list()'s "offset" parameter, and can make deletes fail or hold them.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/errors.hpp"
#include "host/value.hpp"
#include "mem0/utils/factory.hpp"
#include "mem0/vector_stores/memory.hpp"

namespace vesk_memory::clients::testing {

struct StoreRecorder {
  bool declare_offset = true;
  std::set<std::string> failing_deletes;
  // When valid, every delete_ waits for it once it counts as in flight.
  std::shared_future<void> delete_gate;

  std::mutex mutex;
  std::vector<mem0::VectorListArgs> lists;
  // For each delete_, in start order: the id and how many deletes had finished at its start.
  std::vector<std::pair<std::string, int>> delete_starts;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::atomic<int> finished{0};
  // The engine's store once built; weak, because the store holds the recorder.
  std::weak_ptr<mem0::MemoryVectorStore> store;
  bool built = false;
};

class RecordingMemoryStore : public mem0::MemoryVectorStore {
 public:
  RecordingMemoryStore(std::shared_ptr<StoreRecorder> recorder, std::int64_t dims)
      : mem0::MemoryVectorStore(Options{.embedding_model_dims = dims}), _recorder(std::move(recorder)) {}

  std::vector<mem0::OutputData> list(const mem0::VectorListArgs& args) override {
    {
      std::lock_guard lock(_recorder->mutex);
      _recorder->lists.push_back(args);
    }
    return mem0::MemoryVectorStore::list(args);
  }

  // The engine deletes a memory it has just read through delete_if; both are recorded.
  void delete_(const std::string& vector_id) override {
    recorded_delete(vector_id, [&] { mem0::MemoryVectorStore::delete_(vector_id); });
  }
  void delete_if(const std::string& vector_id, const mem0::RowVersion& expected) override {
    recorded_delete(vector_id, [&] { mem0::MemoryVectorStore::delete_if(vector_id, expected); });
  }

  mem0::Signature list_signature() const override {
    mem0::Signature declared = mem0::MemoryVectorStore::list_signature();
    if (_recorder->declare_offset) return declared;
    std::erase_if(declared, [](const mem0::Parameter& p) { return p.name == "offset"; });
    return declared;
  }

 private:
  template <class Delete>
  void recorded_delete(const std::string& vector_id, Delete remove) {
    {
      std::lock_guard lock(_recorder->mutex);
      _recorder->delete_starts.emplace_back(vector_id, _recorder->finished.load());
    }
    const int now = ++_recorder->in_flight;
    for (int seen = _recorder->max_in_flight.load(); now > seen && !_recorder->max_in_flight.compare_exchange_weak(seen, now);) {
    }
    struct Done {
      StoreRecorder& r;
      ~Done() {
        --r.in_flight;
        ++r.finished;
      }
    } done{*_recorder};
    if (_recorder->delete_gate.valid()) _recorder->delete_gate.wait();
    if (_recorder->failing_deletes.contains(vector_id)) throw host::OSError("delete refused");
    remove();
  }

  std::shared_ptr<StoreRecorder> _recorder;
};

// The recording store as a store without a bulk delete (as the embedded store was once), so
// the engine client takes its per-identifier road over it.
class PerRowRecordingStore : public mem0::VectorStoreBase, public mem0::SupportsConditionalWrites {
 public:
  explicit PerRowRecordingStore(std::shared_ptr<RecordingMemoryStore> rows) : _rows(std::move(rows)) {}

  std::string type_name() const override { return "PerRowRecordingStore"; }
  void create_col(const std::string& name, std::int64_t size, const std::string& distance) override {
    _rows->create_col(name, size, distance);
  }
  void insert(const std::vector<std::vector<float>>& vectors, const std::vector<host::Json>& payloads,
              const std::vector<std::string>& ids) override {
    _rows->insert(vectors, payloads, ids);
  }
  std::vector<mem0::OutputData> search(const mem0::VectorSearchArgs& args) override { return _rows->search(args); }
  void delete_(const std::string& id) override { _rows->delete_(id); }
  void update(const std::string& id, const std::optional<std::vector<float>>& vector,
              const std::optional<host::Json>& payload) override {
    _rows->update(id, vector, payload);
  }
  std::optional<mem0::OutputData> get(const std::string& id) override { return _rows->get(id); }
  std::vector<std::string> list_cols() override { return _rows->list_cols(); }
  void delete_col() override { _rows->delete_col(); }
  host::Json col_info(const std::string& name) override { return _rows->col_info(name); }
  std::vector<mem0::OutputData> list(const mem0::VectorListArgs& args) override { return _rows->list(args); }
  void reset() override { _rows->reset(); }
  mem0::Signature list_signature() const override { return _rows->list_signature(); }
  bool reads_on_loop() const noexcept override { return _rows->reads_on_loop(); }
  std::string write_domain() const override { return _rows->write_domain(); }
  std::optional<mem0::VersionedRow> get_versioned(const std::string& id) override { return _rows->get_versioned(id); }
  void update_if(const std::string& id, const mem0::RowVersion& expected, const std::optional<std::vector<float>>& vector,
                 const std::optional<host::Json>& payload) override {
    _rows->update_if(id, expected, vector, payload);
  }
  void delete_if(const std::string& id, const mem0::RowVersion& expected) override { _rows->delete_if(id, expected); }

 private:
  std::shared_ptr<RecordingMemoryStore> _rows;
};

// Registers the provider "recording" while alive.
class RecordingStoreProvider {
 public:
  static constexpr const char* PATH = "tests.vesk_memory.RecordingMemoryStore";

  RecordingStoreProvider(std::shared_ptr<StoreRecorder> recorder, std::int64_t dims) {
    mem0::register_class(PATH, mem0::VectorStoreClass([recorder, dims](const host::Value&) {
                           auto store = std::make_shared<RecordingMemoryStore>(recorder, dims);
                           recorder->store = store;
                           recorder->built = true;
                           return std::static_pointer_cast<mem0::VectorStoreBase>(
                               std::make_shared<PerRowRecordingStore>(std::move(store)));
                         }));
    mem0::VectorStoreFactory::provider_to_class().set("recording", PATH);
  }
  ~RecordingStoreProvider() {
    mem0::VectorStoreFactory::provider_to_class().erase("recording");
    mem0::unregister_class(PATH);
  }
  RecordingStoreProvider(const RecordingStoreProvider&) = delete;
  RecordingStoreProvider& operator=(const RecordingStoreProvider&) = delete;

  static host::Value section() {
    return host::Value::map({{"provider", "recording"}, {"config", host::Value::map({})}});
  }
};

}  // namespace vesk_memory::clients::testing
