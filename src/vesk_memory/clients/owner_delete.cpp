/*
 * Splits on whether ids were named, and puts the same predicate to a finished delete as to a
 * starting one, so a scope is voided only where holding applied.
 */
#include "vesk_memory/clients/owner_delete.hpp"

namespace vesk_memory::clients {

namespace {

bool names_someone(const std::optional<std::string>& id) { return id && !id->empty(); }

}  // namespace

PutBacksVoided put_backs_voided_by(const OwnerDelete& done) {
  // An empty but present `named` still gives `named` if `removed` has ids.
  if (done.named) return done.named->empty() && done.removed.empty() ? PutBacksVoided::none : PutBacksVoided::named;
  if (done.removed.empty() || !holds_put_backs(done)) return PutBacksVoided::none;
  return PutBacksVoided::scope;
}

bool holds_put_backs(const OwnerDelete& starting) {
  if (starting.named || starting.scopes.empty()) return false;
  return names_someone(starting.user_id) || names_someone(starting.agent_id);
}

}  // namespace vesk_memory::clients
