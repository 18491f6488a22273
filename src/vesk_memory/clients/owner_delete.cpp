#include "vesk_memory/clients/owner_delete.hpp"

namespace vesk_memory::clients {

namespace {

bool names_someone(const std::optional<std::string>& id) { return id && !id->empty(); }

}  // namespace

PutBacksVoided put_backs_voided_by(const OwnerDelete& done) {
  if (done.named) return done.named->empty() && done.removed.empty() ? PutBacksVoided::none : PutBacksVoided::named;
  if (done.removed.empty() || done.scopes.empty()) return PutBacksVoided::none;
  if (!names_someone(done.user_id) && !names_someone(done.agent_id)) return PutBacksVoided::none;
  return PutBacksVoided::scope;
}

}  // namespace vesk_memory::clients
