// Fakes for the maintenance runtime's tests: objects offering chosen clean-up hooks, a scanner
// with a scripted lease, and the memory client, knowledge client and extractor a run builds.
// Each records what happened into one shared list of calls, so tests read a single order.
//
//   Calls calls;
//   auto resource = std::make_shared<HookedResource<WithAclose, WithAsyncClose>>(&calls);
//   co_await _cleanup_runtime_resource(resource, {.resource_name = "r"});   // calls: {"aclose"}
//
// For one event loop at a time.
#pragma once

#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/errors.hpp"
#include "host/sync.hpp"
#include "host/task.hpp"
#include "support/fake_memory_client.hpp"
#include "vesk_memory/knowledge/contracts/base.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"
#include "vesk_memory/utils/cleanup_hooks.hpp"

namespace vesk_memory::memory_maintenance::runtime_testing {

using Calls = std::vector<std::string>;

// What a hook does: records `label` (or the hook's name) and raises `error` when set.
struct HookScript {
  Calls* calls = nullptr;
  std::string label;
  std::exception_ptr error;

  void hit(const std::string& hook) const {
    calls->push_back(label.empty() ? hook : label + "." + hook);
    if (error) std::rethrow_exception(error);
  }
};

class ResourceBase {
 public:
  virtual ~ResourceBase() = default;
  HookScript script;
};

// Hook mixins; a resource is ResourceBase plus any of them.
class WithCleanup : public virtual ResourceBase, public utils::RuntimeResourcesCleanup {
 public:
  host::Task<void> _cleanup_runtime_resources() override {
    script.hit("_cleanup_runtime_resources");
    co_return;
  }
};

class WithAclose : public virtual ResourceBase, public utils::AsyncAclosable {
 public:
  host::Task<void> aclose() override {
    script.hit("aclose");
    co_return;
  }
};

class WithAsyncClose : public virtual ResourceBase, public AsyncClosable {
 public:
  host::Task<void> close() override {
    script.hit("close");
    co_return;
  }
};

// Raises from the call itself, not from an awaitable.
class WithSyncClose : public virtual ResourceBase, public utils::Closable {
 public:
  void close() override { script.hit("close"); }
};

template <class... Hooks>
class HookedResource final : public virtual ResourceBase, public Hooks... {
 public:
  explicit HookedResource(Calls* calls, std::exception_ptr error = nullptr) {
    script = {.calls = calls, .error = std::move(error)};
  }
};

// A scanner whose leases answer from a script; records "create_maintenance_lease", "acquire",
// "release" and "close".
class LeaseScanner final : public BaseMemoryMaintenanceStoreScanner,
                           public MaintenanceLeaseFactory,
                           public AsyncClosable {
 public:
  explicit LeaseScanner(Calls* calls) : _calls(calls) {}

  bool acquire_answer = true;
  std::exception_ptr acquire_error;
  std::exception_ptr release_error;
  std::vector<std::string> lease_keys;

  host::Task<std::vector<vesk_core::Chunk>> scan_page(ScanPageArgs) override { co_return std::vector<vesk_core::Chunk>{}; }
  std::string class_name() const override { return "LeaseScanner"; }

  std::shared_ptr<MemoryMaintenanceLease> create_maintenance_lease(std::string scheduler_key) override {
    _calls->push_back("create_maintenance_lease");
    lease_keys.push_back(std::move(scheduler_key));
    return std::make_shared<Lease>(this);
  }

  host::Task<void> close() override {
    _calls->push_back("close");
    co_return;
  }

 private:
  class Lease final : public MemoryMaintenanceLease {
   public:
    explicit Lease(LeaseScanner* scanner) : _scanner(scanner) {}
    host::Task<bool> acquire() override {
      _scanner->_calls->push_back("acquire");
      if (_scanner->acquire_error) std::rethrow_exception(_scanner->acquire_error);
      co_return _scanner->acquire_answer;
    }
    host::Task<bool> renew() override { co_return true; }
    host::Task<void> release() override {
      _scanner->_calls->push_back("release");
      if (_scanner->release_error) std::rethrow_exception(_scanner->release_error);
      co_return;
    }

   private:
    LeaseScanner* _scanner;
  };

  Calls* _calls;
};

// The memory client a run builds: a FakeMemoryClient with the composite clean-up hook, which
// records "client._cleanup_runtime_resources".
class CleanableMemoryClient final : public test_support::FakeMemoryClient, public utils::RuntimeResourcesCleanup {
 public:
  explicit CleanableMemoryClient(Calls* calls) : script{.calls = calls, .label = "client"} {}

  host::Task<void> _cleanup_runtime_resources() override {
    script.hit("_cleanup_runtime_resources");
    co_return;
  }

  HookScript script;
};

// The knowledge client a run builds. Records "graph.delete:<source id>" (raising for ids in
// `failing`) and "graph.aclose". With `aclose_gate` set, aclose waits for it after recording,
// and records "graph.aclose.cancelled" when cancelled there; `aclose_error` is raised after
// recording. `delete_gate` likewise holds deletes after `delete_arrived` is set.
class ClosableKnowledgeClient final : public knowledge::BaseKnowledgeClient, public utils::AsyncAclosable {
 public:
  explicit ClosableKnowledgeClient(Calls* calls) : _calls(calls) {}

  std::set<std::string> failing;
  host::Event* delete_gate = nullptr;
  host::Event delete_arrived;
  host::Event* aclose_gate = nullptr;
  host::Event aclose_arrived;
  std::exception_ptr aclose_error;

  host::Task<void> upsert_contribution(knowledge::GraphContribution) override { co_return; }
  host::Task<void> replace_contribution(knowledge::GraphContribution contribution) override {
    _calls->push_back("graph.replace:" + contribution.source_id);
    co_return;
  }
  host::Task<void> delete_contribution(knowledge::KnowledgeDeleteTarget target) override {
    _calls->push_back("graph.delete:" + target.source_id);
    delete_arrived.set();
    if (delete_gate != nullptr) co_await delete_gate->wait();
    if (failing.contains(target.source_id)) throw host::RuntimeError("graph store down");
  }
  host::Task<std::vector<knowledge::KnowledgeFact>> traverse(knowledge::TraverseArgs) override {
    co_return std::vector<knowledge::KnowledgeFact>{};
  }

  host::Task<void> aclose() override {
    _calls->push_back("graph.aclose");
    aclose_arrived.set();
    if (aclose_error) std::rethrow_exception(aclose_error);
    if (aclose_gate == nullptr) co_return;
    bool cancelled = false;
    try {
      co_await aclose_gate->wait();
    } catch (const host::CancelledError&) {
      cancelled = true;
    }
    if (cancelled) {
      _calls->push_back("graph.aclose.cancelled");
      throw host::CancelledError();
    }
  }

 private:
  Calls* _calls;
};

// An extractor that finds nothing.
class EmptyExtractor final : public knowledge::BaseTextToGraphExtractor {
 public:
  host::Task<knowledge::ExtractedGraphPayload> extract(knowledge::ExtractArgs) override {
    co_return knowledge::ExtractedGraphPayload{};
  }
};

}  // namespace vesk_memory::memory_maintenance::runtime_testing
