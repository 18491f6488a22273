// The embedded scanner's put-back records: the records kept beside its store
// (EmbeddedPutBackRecords), in the one document shape of put_back_document.hpp.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/embedded/embedded_put_back_records.hpp"
#include "vesk_memory/memory_maintenance/store/embedded.hpp"
#include "vesk_memory/memory_maintenance/store/put_back_document.hpp"

namespace vesk_memory::memory_maintenance {

host::Task<void> EmbeddedMemoryMaintenanceScanner::record_duplicate_put_back(DuplicatePutBack record) {
  // The document is built here, before the work moves to the worker thread, and the lambda shares
  // ownership of the store, so the work uses nothing of the scanner itself. This write goes
  // through of(), whereas the reads and drops below use kept_for(), which gives null while no
  // records are kept.
  co_await host::to_thread([store = _store, document = put_back_document_of(record)] {
    EmbeddedPutBackRecords::of(store)->keep(document);
  });
}

host::Task<std::vector<DuplicatePutBack>> EmbeddedMemoryMaintenanceScanner::load_duplicate_put_backs(int limit) {
  // Goes through the paged form so that the limit check and the skipping of unreadable documents
  // stay in one place.
  co_return co_await load_duplicate_put_backs_after(limit, std::string());
}

host::Task<std::vector<DuplicatePutBack>> EmbeddedMemoryMaintenanceScanner::load_duplicate_put_backs_after(
    int limit, std::string after) {
  if (limit < 1) throw host::ValueError("limit must be at least 1");
  co_return co_await host::to_thread([store = _store, limit, after = std::move(after)] {
    std::vector<DuplicatePutBack> records;
    // None kept yet: nothing is made to find that out.
    const std::shared_ptr<EmbeddedPutBackRecords> kept = EmbeddedPutBackRecords::kept_for(store);
    if (!kept) return records;
    for (const host::Json& document : kept->load(limit, after)) {
      // Documents that do not read as a record are left out after load has applied the limit, so
      // the result can be shorter than what load gave: of 10 documents with 2 unreadable, 8 come
      // back. A short or empty result therefore does not prove that no documents follow.
      if (std::optional<DuplicatePutBack> record = put_back_record_of(document)) records.push_back(std::move(*record));
    }
    return records;
  });
}

host::Task<std::optional<DuplicatePutBack>> EmbeddedMemoryMaintenanceScanner::load_duplicate_put_back(
    std::string duplicate_id) {
  co_return co_await host::to_thread([store = _store, duplicate_id]() -> std::optional<DuplicatePutBack> {
    const std::shared_ptr<EmbeddedPutBackRecords> kept = EmbeddedPutBackRecords::kept_for(store);
    if (!kept) return std::nullopt;
    std::optional<EmbeddedPutBackRecords::Kept> now = kept->load_one(duplicate_id);
    if (!now) return std::nullopt;
    // A document that does not read gives no record, so the caller cannot tell it from a missing
    // one.
    return put_back_record_of(now->document);
  });
}

host::Task<void> EmbeddedMemoryMaintenanceScanner::drop_duplicate_put_back(std::string duplicate_id) {
  co_await host::to_thread([store = _store, duplicate_id] {
    // Drops whatever version is kept, unlike drop_claimed_duplicate_put_back, which passes on the
    // version it was claimed at. With no records kept there is nothing to drop, and that is no
    // error.
    if (const std::shared_ptr<EmbeddedPutBackRecords> kept = EmbeddedPutBackRecords::kept_for(store))
      kept->drop(duplicate_id);
  });
}

host::Task<PutBackClaim> EmbeddedMemoryMaintenanceScanner::claim_duplicate_put_back(std::string duplicate_id) {
  co_return co_await host::to_thread([store = _store, duplicate_id]() -> PutBackClaim {
    const std::shared_ptr<EmbeddedPutBackRecords> kept = EmbeddedPutBackRecords::kept_for(store);
    if (!kept) return PutBackClaim{};
    // Claiming writes nothing here: it reads the record and hands its version out as seq_no. The
    // caller gives the claim back to drop_claimed_duplicate_put_back, which passes that version to
    // drop_if.
    const std::optional<EmbeddedPutBackRecords::Kept> now = kept->load_one(duplicate_id);
    // A record that does not read as one is never put back.
    if (!now || !put_back_record_of(now->document)) return PutBackClaim{};
    // A held record still reports its version, but with a standing of its own, so the caller can
    // tell it from one it has claimed and from the default claim returned when there is no usable
    // record.
    if (now->held) return PutBackClaim{.standing = PutBackStanding::held, .seq_no = now->version};
    return PutBackClaim{.standing = PutBackStanding::claimed, .seq_no = now->version};
  });
}

host::Task<bool> EmbeddedMemoryMaintenanceScanner::drop_claimed_duplicate_put_back(std::string duplicate_id,
                                                                                   PutBackClaim claim) {
  co_return co_await host::to_thread([store = _store, duplicate_id, claim] {
    const std::shared_ptr<EmbeddedPutBackRecords> kept = EmbeddedPutBackRecords::kept_for(store);
    // Without kept records the answer is false, the same as when drop_if refuses, so true means
    // that drop_if accepted the claimed version.
    return kept != nullptr && kept->drop_if(duplicate_id, claim.seq_no);
  });
}

host::Task<void> EmbeddedMemoryMaintenanceScanner::check_duplicate_put_backs() {
  // Only a store kept in a file has a side file to check, so one in memory returns before any
  // worker thread is used.
  if (!_store->kept_in_file()) co_return;
  co_await host::to_thread([store = _store] { EmbeddedPutBackRecords::of(store)->check_usable(); });
}

}  // namespace vesk_memory::memory_maintenance
