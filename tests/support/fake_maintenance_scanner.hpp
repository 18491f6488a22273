// Fakes of the maintenance store collaborators: a scripted store scanner whose optional
// capabilities can be switched off one by one, its lease, and a scripted mutation coordinator.
// Every call is recorded, in one shared order.
//
//   auto scanner = test_support::FakeMaintenanceScanner::create({.lease = false});
//   scanner->pages = {{row1, row2}, {row3}};              // page 3 and later: empty
//   scanner->delete_results.push_back({.conflict_ids = {"m2"}});
//   scanner->renew_answers = {true, true, false};          // then true again
//   memory_maintenance::LeaseRenewer renew = scanner->renewer();
//   ... run the code under test with *scanner and renew ...
//   EXPECT_EQ(scanner->calls, (std::vector<std::string>{"renew", "scan_page", ...}));
//
// Capabilities are found by dynamic_cast as in production: a switched-off capability is an
// interface the created object does not implement. All are on by default but the row reader,
// which is asked for ({.row_reader = true}) so that replays keep their stored rows unless a
// test is about rows changed since.
// Scripted answers:
//   scan_page              page n answers pages[n-1], empty beyond; scan_errors[n] raises instead
//   delete_retention_...   the next of delete_results (when none is queued: every distinct id
//                          of the batch deleted); delete_errors[k] raises on the k-th call (1-based)
//   lease acquire / renew  acquire_answers / renew_answers, consumed one per call, then true;
//                          renewer() draws on renew_answers too
//   retry store            load answers pending_retries (at most `limit`); errors by name in
//                          retry_errors ("persist", "load", "resolve")
//   get_memories           the rows of stored_rows with the ids asked, in the order asked, each
//                          id once; read_error raises instead
//   close                  close_error raises
// Recorded names in `calls`: "scan_page", "count_partition_sizes", "delete_retention_candidates",
// "create_maintenance_lease", "acquire", "renew", "release", "persist", "load", "resolve",
// "get_memories", "close"; and "synchronize" from FakeMutationCoordinator when it is given `calls`.
// Header-only. NOTE: one event loop at a time; leases and renewers point into their scanner,
// which must outlive them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/clock.hpp"
#include "host/task.hpp"
#include "vesk_core/schema.hpp"
#include "vesk_memory/maintenance_contracts/duplicate_put_back.hpp"
#include "vesk_memory/maintenance_contracts/mutation.hpp"
#include "vesk_memory/maintenance_contracts/store_scanner.hpp"

namespace test_support {

// Which optional capabilities a created FakeMaintenanceScanner offers.
struct FakeScannerCapabilities {
  bool retention_delete = true;
  bool lease = true;
  bool retry_store = true;
  bool close = true;
  bool row_reader = false;
};

class FakeMaintenanceScanner : public vesk_memory::memory_maintenance::BaseMemoryMaintenanceStoreScanner {
 public:
  using Chunk = vesk_core::Chunk;
  using Rows = std::vector<Chunk>;

  using Capabilities = FakeScannerCapabilities;

  struct DeleteCall {
    Rows candidates;
    host::UtcTime cutoff;
  };

  // A scanner offering exactly the capabilities switched on.
  static std::shared_ptr<FakeMaintenanceScanner> create(Capabilities capabilities = {});

  // ---- Script ------------------------------------------------------------------------------

  std::string name = "FakeMaintenanceScanner";  // class_name()
  std::vector<Rows> pages;
  std::map<int, std::exception_ptr> scan_errors;  // by page number
  std::optional<vesk_memory::memory_maintenance::MemoryPartitionSizes> partition_sizes;
  std::deque<vesk_memory::memory_maintenance::RetentionDeleteResult> delete_results;
  std::map<std::size_t, std::exception_ptr> delete_errors;  // by call number, from 1
  std::deque<bool> acquire_answers;
  std::deque<bool> renew_answers;
  std::vector<vesk_memory::memory_maintenance::MemoryMaintenanceMutationRetry> pending_retries;
  std::map<std::string, std::exception_ptr> retry_errors;
  std::map<std::string, Chunk> stored_rows;  // by id: what get_memories finds
  std::exception_ptr read_error;
  std::exception_ptr close_error;

  // ---- What happened -----------------------------------------------------------------------

  std::vector<std::string> calls;
  std::vector<vesk_memory::memory_maintenance::ScanPageArgs> scan_requests;
  std::vector<DeleteCall> delete_calls;
  std::vector<std::string> lease_keys;
  std::vector<vesk_memory::memory_maintenance::MemoryMaintenanceMutationResult> persisted;
  std::vector<int> load_limits;
  std::vector<std::vector<std::string>> resolved;
  std::vector<std::vector<std::string>> read_requests;

  // A lease-renewal callback that records "renew" and answers from renew_answers.
  vesk_memory::memory_maintenance::LeaseRenewer renewer() {
    // Not a coroutine lambda: the task must not refer to a closure that may be gone.
    return [this] { return renew_task(); };
  }

  // ---- The contract ------------------------------------------------------------------------

  host::Task<Rows> scan_page(vesk_memory::memory_maintenance::ScanPageArgs args) override {
    calls.push_back("scan_page");
    scan_requests.push_back(args);
    if (auto error = scan_errors.find(args.page); error != scan_errors.end()) {
      std::rethrow_exception(error->second);
    }
    if (args.page < 1 || static_cast<std::size_t>(args.page) > pages.size()) co_return Rows{};
    co_return pages[static_cast<std::size_t>(args.page) - 1];
  }

  host::Task<std::optional<vesk_memory::memory_maintenance::MemoryPartitionSizes>>
  count_partition_sizes(vesk_memory::memory_maintenance::CountPartitionSizesArgs) override {
    calls.push_back("count_partition_sizes");
    co_return partition_sizes;
  }

  std::string class_name() const override { return name; }

 protected:
  FakeMaintenanceScanner() = default;

  host::Task<bool> renew_task() { co_return next_renew(); }

  bool next_renew() {
    calls.push_back("renew");
    return next_answer(renew_answers);
  }

  host::Task<vesk_memory::memory_maintenance::RetentionDeleteResult> do_delete(
      Rows candidates, host::UtcTime cutoff) {
    calls.push_back("delete_retention_candidates");
    delete_calls.push_back({candidates, cutoff});
    if (auto error = delete_errors.find(delete_calls.size()); error != delete_errors.end()) {
      std::rethrow_exception(error->second);
    }
    if (!delete_results.empty()) {
      auto result = std::move(delete_results.front());
      delete_results.pop_front();
      co_return result;
    }
    vesk_memory::memory_maintenance::RetentionDeleteResult all;
    for (const Chunk& row : candidates) all.deleted_ids.insert(row.id);
    co_return all;
  }

  std::shared_ptr<vesk_memory::memory_maintenance::MemoryMaintenanceLease> do_create_lease(
      std::string scheduler_key);

  host::Task<void> do_persist(vesk_memory::memory_maintenance::MemoryMaintenanceMutationResult result) {
    calls.push_back("persist");
    persisted.push_back(std::move(result));
    raise_if_scripted("persist");
    co_return;
  }

  host::Task<std::vector<vesk_memory::memory_maintenance::MemoryMaintenanceMutationRetry>>
  do_load(int limit) {
    calls.push_back("load");
    load_limits.push_back(limit);
    raise_if_scripted("load");
    const std::size_t count = std::min(pending_retries.size(), static_cast<std::size_t>(std::max(limit, 0)));
    co_return std::vector<vesk_memory::memory_maintenance::MemoryMaintenanceMutationRetry>(
        pending_retries.begin(), pending_retries.begin() + static_cast<std::ptrdiff_t>(count));
  }

  host::Task<void> do_resolve(std::vector<std::string> record_ids) {
    calls.push_back("resolve");
    resolved.push_back(record_ids);
    raise_if_scripted("resolve");
    std::erase_if(pending_retries, [&](const auto& record) {
      return std::find(record_ids.begin(), record_ids.end(), record.record_id) != record_ids.end();
    });
    co_return;
  }

  host::Task<Rows> do_get_memories(std::vector<std::string> ids) {
    calls.push_back("get_memories");
    read_requests.push_back(ids);
    if (read_error) std::rethrow_exception(read_error);
    Rows rows;
    std::vector<std::string> seen;
    for (const std::string& id : ids) {
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      if (auto row = stored_rows.find(id); row != stored_rows.end()) rows.push_back(row->second);
    }
    co_return rows;
  }

  host::Task<void> do_close() {
    calls.push_back("close");
    if (close_error) std::rethrow_exception(close_error);
    co_return;
  }

 private:
  friend class FakeMaintenanceLease;

  static bool next_answer(std::deque<bool>& answers) {
    if (answers.empty()) return true;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }

  void raise_if_scripted(const std::string& operation) {
    if (auto error = retry_errors.find(operation); error != retry_errors.end()) {
      std::rethrow_exception(error->second);
    }
  }
};

// The lease a FakeMaintenanceScanner hands out: records into its scanner.
class FakeMaintenanceLease final : public vesk_memory::memory_maintenance::MemoryMaintenanceLease {
 public:
  explicit FakeMaintenanceLease(FakeMaintenanceScanner* scanner) : _scanner(scanner) {}

  host::Task<bool> acquire() override {
    _scanner->calls.push_back("acquire");
    co_return FakeMaintenanceScanner::next_answer(_scanner->acquire_answers);
  }
  host::Task<bool> renew() override { co_return _scanner->next_renew(); }
  host::Task<void> release() override {
    _scanner->calls.push_back("release");
    co_return;
  }

 private:
  FakeMaintenanceScanner* _scanner;
};

inline std::shared_ptr<vesk_memory::memory_maintenance::MemoryMaintenanceLease>
FakeMaintenanceScanner::do_create_lease(std::string scheduler_key) {
  calls.push_back("create_maintenance_lease");
  lease_keys.push_back(std::move(scheduler_key));
  return std::make_shared<FakeMaintenanceLease>(this);
}

namespace detail {

// One mixin per capability; each forwards to the scanner's scripted operation.
template <class Base>
class WithRetentionDelete : public Base,
                            public vesk_memory::memory_maintenance::RetentionCandidateDeleter {
 public:
  host::Task<vesk_memory::memory_maintenance::RetentionDeleteResult> delete_retention_candidates(
      std::vector<vesk_core::Chunk> candidates, host::UtcTime cutoff) override {
    return this->do_delete(std::move(candidates), cutoff);
  }
};

template <class Base>
class WithLease : public Base, public vesk_memory::memory_maintenance::MaintenanceLeaseFactory {
 public:
  std::shared_ptr<vesk_memory::memory_maintenance::MemoryMaintenanceLease> create_maintenance_lease(
      std::string scheduler_key) override {
    return this->do_create_lease(std::move(scheduler_key));
  }
};

template <class Base>
class WithRetryStore : public Base,
                       public vesk_memory::memory_maintenance::MemoryMaintenanceMutationRetryStore {
 public:
  host::Task<void> persist_maintenance_mutation_failures(
      vesk_memory::memory_maintenance::MemoryMaintenanceMutationResult result) override {
    return this->do_persist(std::move(result));
  }
  host::Task<std::vector<vesk_memory::memory_maintenance::MemoryMaintenanceMutationRetry>>
  load_maintenance_mutation_retries(int limit) override {
    return this->do_load(limit);
  }
  host::Task<void> resolve_maintenance_mutation_retries(std::vector<std::string> record_ids) override {
    return this->do_resolve(std::move(record_ids));
  }
};

template <class Base>
class WithClose : public Base, public vesk_memory::memory_maintenance::AsyncClosable {
 public:
  host::Task<void> close() override { return this->do_close(); }
};

template <class Base>
class WithRowReader : public Base, public vesk_memory::memory_maintenance::MemoryRowReader {
 public:
  host::Task<std::vector<vesk_core::Chunk>> get_memories(std::vector<std::string> ids) override {
    return this->do_get_memories(std::move(ids));
  }
};

// The scanner with the capabilities whose bits are set in Mask (1 delete, 2 lease, 4 retry
// store, 8 close, 16 row reader).
class ScannerRoot : public FakeMaintenanceScanner {};

template <unsigned Mask>
using MaskedBase1 = std::conditional_t<(Mask & 1u) != 0, WithRetentionDelete<ScannerRoot>, ScannerRoot>;
template <unsigned Mask>
using MaskedBase2 = std::conditional_t<(Mask & 2u) != 0, WithLease<MaskedBase1<Mask>>, MaskedBase1<Mask>>;
template <unsigned Mask>
using MaskedBase3 =
    std::conditional_t<(Mask & 4u) != 0, WithRetryStore<MaskedBase2<Mask>>, MaskedBase2<Mask>>;
template <unsigned Mask>
using MaskedBase4 = std::conditional_t<(Mask & 8u) != 0, WithClose<MaskedBase3<Mask>>, MaskedBase3<Mask>>;

template <unsigned Mask>
using MaskedBase5 = std::conditional_t<(Mask & 16u) != 0, WithRowReader<MaskedBase4<Mask>>, MaskedBase4<Mask>>;

template <unsigned Mask>
class MaskedScanner final : public MaskedBase5<Mask> {};

template <unsigned Mask>
std::shared_ptr<FakeMaintenanceScanner> make_masked_scanner() {
  return std::make_shared<MaskedScanner<Mask>>();
}

template <unsigned... Masks>
std::shared_ptr<FakeMaintenanceScanner> make_scanner_for(
    unsigned mask, std::integer_sequence<unsigned, Masks...>) {
  static constexpr std::array<std::shared_ptr<FakeMaintenanceScanner> (*)(), sizeof...(Masks)>
      makers{&make_masked_scanner<Masks>...};
  return makers[mask]();
}

}  // namespace detail

inline std::shared_ptr<FakeMaintenanceScanner> FakeMaintenanceScanner::create(
    Capabilities capabilities) {
  const unsigned mask = (capabilities.retention_delete ? 1u : 0u) | (capabilities.lease ? 2u : 0u) |
                        (capabilities.retry_store ? 4u : 0u) | (capabilities.close ? 8u : 0u) |
                        (capabilities.row_reader ? 16u : 0u);
  return detail::make_scanner_for(mask, std::make_integer_sequence<unsigned, 32>{});
}

// A scanner of the default capabilities that also keeps the dedupe job's put-back records: in
// `put_backs`, or through `backend` when one is set (a real store, which a run in another
// process reaches too).
//
//   auto scanner = std::make_shared<test_support::PutBackKeepingScanner>();
//   scanner->backend = elasticsearch_scanner;   // optional
class PutBackKeepingScanner final : public detail::MaskedBase5<15u>,
                                    public vesk_memory::memory_maintenance::DuplicatePutBackStore {
 public:
  using Record = vesk_memory::memory_maintenance::DuplicatePutBack;

  std::shared_ptr<vesk_memory::memory_maintenance::DuplicatePutBackStore> backend;
  std::map<std::string, Record> put_backs;  // by duplicate id, without a backend
  std::map<std::string, std::int64_t> versions;  // of put_backs' records: each write counts
  std::set<std::string> held;  // records the owner's scope delete holds, by duplicate id
  // Set: the records went with their keeper's index, as the Elasticsearch keeper then says at
  // every reading or writing of a record (PutBackRecordsGoneError).
  bool records_gone = false;

  void require_records() const {
    if (records_gone) throw vesk_memory::memory_maintenance::PutBackRecordsGoneError("put-back records gone");
  }

  std::exception_ptr unusable;  // raised by the check before a group is changed, when set

  host::Task<void> check_duplicate_put_backs() override {
    if (unusable) std::rethrow_exception(unusable);
    if (backend) co_await backend->check_duplicate_put_backs();
  }

  host::Task<void> record_duplicate_put_back(Record record) override {
    require_records();
    if (backend) {
      co_await backend->record_duplicate_put_back(std::move(record));
      co_return;
    }
    const std::string id = record.duplicate.id;
    put_backs.insert_or_assign(id, std::move(record));
    ++versions[id];
  }
  host::Task<std::vector<Record>> load_duplicate_put_backs(int limit) override {
    require_records();
    if (backend) co_return co_await backend->load_duplicate_put_backs(limit);
    std::vector<Record> records;
    for (const auto& [id, record] : put_backs) {
      if (static_cast<int>(records.size()) >= limit) break;
      records.push_back(record);
    }
    co_return records;
  }
  host::Task<std::vector<Record>> load_duplicate_put_backs_after(int limit, std::string after) override {
    require_records();
    if (backend) co_return co_await backend->load_duplicate_put_backs_after(limit, std::move(after));
    std::vector<Record> records;
    for (auto it = put_backs.upper_bound(after); it != put_backs.end(); ++it) {
      if (static_cast<int>(records.size()) >= limit) break;
      records.push_back(it->second);
    }
    co_return records;
  }
  host::Task<std::optional<Record>> load_duplicate_put_back(std::string duplicate_id) override {
    require_records();
    if (backend) co_return co_await backend->load_duplicate_put_back(std::move(duplicate_id));
    const auto found = put_backs.find(duplicate_id);
    if (found == put_backs.end()) co_return std::nullopt;
    co_return found->second;
  }
  host::Task<void> drop_duplicate_put_back(std::string duplicate_id) override {
    if (backend) {
      co_await backend->drop_duplicate_put_back(std::move(duplicate_id));
      co_return;
    }
    put_backs.erase(duplicate_id);
  }
  host::Task<vesk_memory::memory_maintenance::PutBackClaim> claim_duplicate_put_back(std::string duplicate_id) override {
    using vesk_memory::memory_maintenance::PutBackStanding;
    require_records();
    if (backend) co_return co_await backend->claim_duplicate_put_back(std::move(duplicate_id));
    if (!put_backs.contains(duplicate_id)) co_return vesk_memory::memory_maintenance::PutBackClaim{};
    co_return vesk_memory::memory_maintenance::PutBackClaim{
        .standing = held.contains(duplicate_id) ? PutBackStanding::held : PutBackStanding::claimed,
        .seq_no = versions[duplicate_id]};
  }
  host::Task<bool> drop_claimed_duplicate_put_back(std::string duplicate_id,
                                                   vesk_memory::memory_maintenance::PutBackClaim claim) override {
    if (backend) co_return co_await backend->drop_claimed_duplicate_put_back(std::move(duplicate_id), claim);
    if (!put_backs.contains(duplicate_id) || versions[duplicate_id] != claim.seq_no) co_return false;
    put_backs.erase(duplicate_id);
    ++versions[duplicate_id];
    co_return true;
  }
};

// A coordinator that records every synchronisation and answers from a script.
//
//   auto coordinator = std::make_shared<test_support::FakeMutationCoordinator>();
//   coordinator->answers.push_back({.failed_deleted_memories = {row}});
//
// Answers the next queued result, or, when none is queued, every given row as synchronized.
// `errors[k]` raises on the k-th call (1-based). With `calls` set, records "synchronize" there.
class FakeMutationCoordinator final
    : public vesk_memory::memory_maintenance::MemoryMaintenanceMutationCoordinator {
 public:
  std::deque<vesk_memory::memory_maintenance::MemoryMaintenanceMutationResult> answers;
  std::map<std::size_t, std::exception_ptr> errors;
  std::vector<std::string>* calls = nullptr;

  std::vector<vesk_memory::memory_maintenance::SynchronizeMaintenanceMutationsArgs> received;

  host::Task<vesk_memory::memory_maintenance::MemoryMaintenanceMutationResult>
  synchronize_maintenance_mutations(
      vesk_memory::memory_maintenance::SynchronizeMaintenanceMutationsArgs args) override {
    if (calls != nullptr) calls->push_back("synchronize");
    received.push_back(args);
    if (auto error = errors.find(received.size()); error != errors.end()) {
      std::rethrow_exception(error->second);
    }
    if (!answers.empty()) {
      auto answer = std::move(answers.front());
      answers.pop_front();
      co_return answer;
    }
    co_return vesk_memory::memory_maintenance::MemoryMaintenanceMutationResult{
        .synchronized_updated_memories = std::move(args.updated_memories),
        .synchronized_deleted_memories = std::move(args.deleted_memories)};
  }
};

}  // namespace test_support
