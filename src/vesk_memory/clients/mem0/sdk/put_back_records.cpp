/*
 * Finds the object that keeps put-back records for a memory store and sends an owner's delete to
 * it. owner_deleting may place holds before the delete, and owner_deleted afterwards voids by id,
 * voids by scope or releases those holds; the work on the records is left to the virtual methods.
 */
#include "vesk_memory/clients/mem0/sdk/put_back_records.hpp"

#include "mem0/vector_stores/memory.hpp"
#include "vesk_memory/clients/mem0/sdk/embedded/embedded_put_back_records.hpp"

namespace vesk_memory::memory_maintenance {

std::shared_ptr<OwnerDeletesReachPutBacks> put_back_records_beside(const std::shared_ptr<mem0::VectorStoreBase>& store) {
  if (auto* elsewhere = dynamic_cast<OwnerDeletesReachPutBacks*>(store.get())) {
    // This pointer shares ownership with `store` while pointing at its capability, so the store
    // lives as long as the returned keeper is held.
    return std::shared_ptr<OwnerDeletesReachPutBacks>(store, elsewhere);
  }
  if (auto embedded = std::dynamic_pointer_cast<mem0::MemoryVectorStore>(store)) {
    return EmbeddedPutBackRecords::kept_for(embedded);
  }
  return nullptr;
}

// Tests the same two cases in the same order as put_back_records_beside; the two must change
// together, or a delete could skip records that exist.
bool put_back_records_may_be_beside(const std::shared_ptr<mem0::VectorStoreBase>& store) {
  if (dynamic_cast<OwnerDeletesReachPutBacks*>(store.get()) != nullptr) return true;
  if (auto embedded = std::dynamic_pointer_cast<mem0::MemoryVectorStore>(store))
    return EmbeddedPutBackRecords::may_be_kept_for(embedded);
  return false;
}

void OwnerDeletesReachPutBacks::owner_deleting(const clients::OwnerDelete& starting, std::chrono::milliseconds bound,
                                                std::vector<clients::HeldPutBack>& held) {
  if (clients::holds_put_backs(starting)) hold_scope(starting.user_id, starting.agent_id, starting.scopes, bound, held);
}

void OwnerDeletesReachPutBacks::owner_deleted(const clients::OwnerDelete& done) {
  switch (clients::put_backs_voided_by(done)) {
    case clients::PutBacksVoided::named:
      // When the delete named no ids, only the removed ones are passed on.
      owner_deleted_by_id(done.named.value_or(std::vector<std::string>{}), done.removed);
      return;
    case clients::PutBacksVoided::scope:
      owner_deleted_scope(done.user_id, done.agent_id, done.scopes);
      return;
    case clients::PutBacksVoided::none:
      // Removed nothing: what it held goes on as before (a put-back waiting lands).
      if (!done.held.empty()) release_holds(done.held);
      return;
  }
}

}  // namespace vesk_memory::memory_maintenance
