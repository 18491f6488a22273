#include "vesk_memory/clients/identifiers.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "host/text.hpp"
#include "vesk_core/logging.hpp"
#include "vesk_memory/clients/filter_arguments.hpp"
#include "vesk_memory/clients/request_limits.hpp"
#include "vesk_memory/errors.hpp"
#include "vesk_memory/utils/metadata.hpp"

namespace vesk_memory::clients {
namespace {

[[noreturn]] void refuse_identifier(const std::string& field, const char* error_type, const std::string& why) {
  throw MemoryInputError({.message = field + " " + why,
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {"argument", field},
                                         {"error_type", error_type},
                                         {"max_bytes", MAX_IDENTIFIER_BYTES}}});
}

// Refuses `id` (already stripped, where the rule strips) when it is too long or not UTF-8. The
// length first: the UTF-8 check then reads at most MAX_IDENTIFIER_BYTES.
void refuse_unusable(std::string_view id, std::string_view field) {
  if (id.size() > MAX_IDENTIFIER_BYTES)
    refuse_identifier(std::string(field), "too_long", "is longer than " + std::to_string(MAX_IDENTIFIER_BYTES) + " bytes");
  if (!host::is_valid_utf8(id)) refuse_identifier(std::string(field), "invalid_utf8", "is not valid UTF-8");
}

// What a memory id can never be: the library hands ids out, and none is blank or has white
// space at its ends. Such an id is a copy that took its line end (or a space) along, and would
// match nothing, or nothing but itself, silently.
const char* memory_id_fault(std::string_view id) {
  const std::string_view stripped = host::py_strip_view(id);
  if (stripped.empty()) return "blank";
  if (stripped.size() != id.size()) return "white_space_at_ends";
  // Inside: a line break would split every log line naming the id.
  for (const char c : id)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "control_character";
  return nullptr;
}

// A memory id as its operation receives it: usable (refuse_unusable) and as the library handed
// it out (memory_id_fault).
void admit_memory_id(std::string_view id, const std::string& field) {
  refuse_unusable(id, field);
  const char* fault = memory_id_fault(id);
  if (fault == nullptr) return;
  if (std::string_view(fault) == "blank")
    refuse_identifier(field, fault, "is blank; give the id of a memory as the library answered it");
  if (std::string_view(fault) == "control_character")
    refuse_identifier(field, fault,
                      "holds a control character (a line break?); give the id exactly as the library answered it");
  refuse_identifier(field, fault,
                    "has white space at its ends (a line end or a space copied with it?); give the id exactly as "
                    "the library answered it");
}

// `id` stripped in place, then checked; answers whether anything is left.
bool admit_owner_id(std::string& id, std::string_view field) {
  const std::string_view stripped = host::py_strip_view(id);
  refuse_unusable(stripped, field);
  if (stripped.size() != id.size()) id = std::string(stripped);
  return !id.empty();
}

// A read's, update's or delete's id: absent means every owner of that kind, so a blank one (an
// empty form field, say) is a mistake that would widen the call to every user's memories.
void admit_owner_id(std::optional<std::string>& id, std::string_view field) {
  if (!id || admit_owner_id(*id, field)) return;
  refuse_blank_owner_id(field);
}

// What every operation admits: the owner pair (a read's optional, an add's plain) and the
// metadata argument.
template <class Args>
void admit_owner_and_metadata(Args& args) {
  admit_owner_id(args.user_id, "user_id");
  admit_owner_id(args.agent_id, "agent_id");
  utils::refuse_unless_metadata_mapping(args.metadata);
}

// A read's or delete's: its metadata is a filter too, checked as one.
template <class Args>
void admit_owner_and_filter(Args& args) {
  admit_owner_and_metadata(args);
  refuse_lower_case_groups(args.metadata);
}

}  // namespace

void refuse_blank_owner_id(std::string_view field) {
  const std::string name(field);
  const char* everyone = field == "user_id" ? "every user" : "every agent";
  throw MemoryInputError({.message = name + " is blank; leave " + name + " out to mean " + everyone,
                          .debug_info = {{"class_name", "MemoryInputError"},
                                         {"argument", name},
                                         {"error_type", "blank"}}});
}

// The one setter of IdentifiersAdmitted.
struct IdentifierRule {
  // Whether `args` was admitted already; else admits it with `admit` and marks it.
  template <class Args, class Admit>
  static void apply(Args& args, Admit admit) {
    if (args.admitted) return;
    admit(args);
    args.admitted._admitted = true;
  }
};

void admit_identifiers(AddArgs& args) {
  // A blank id becomes empty: the add refuses it as it refuses "".
  IdentifierRule::apply(args, admit_owner_and_metadata<AddArgs>);
}

void admit_identifiers(SearchArgs& args) {
  IdentifierRule::apply(args, [](SearchArgs& args) {
    admit_owner_and_filter(args);
    refuse_blank_query(args.query);
  });
}

void admit_identifiers(ListMemoriesArgs& args) {
  IdentifierRule::apply(args, [](ListMemoriesArgs& args) {
    admit_owner_and_filter(args);
    refuse_unreadable_keywords(args.keywords);
  });
}

void admit_identifiers(DeleteArgs& args) {
  IdentifierRule::apply(args, [](DeleteArgs& args) {
    admit_owner_and_filter(args);
    if (!args.memory_ids) return;
    for (std::size_t i = 0; i < args.memory_ids->size(); ++i) {
      const std::string& memory_id = (*args.memory_ids)[i];
      // Named only when refused: the common case builds no text.
      if (memory_id.size() > MAX_IDENTIFIER_BYTES || !host::is_valid_utf8(memory_id) || memory_id_fault(memory_id))
        admit_memory_id(memory_id, "memory_ids[" + std::to_string(i) + "]");
    }
  });
}

void admit_identifiers(DeleteByUserQueryArgs& args) {
  IdentifierRule::apply(args, [](DeleteByUserQueryArgs& args) {
    admit_owner_and_filter(args);
    refuse_blank_query(args.query);
  });
}

void admit_identifiers(UpdateArgs& args) {
  IdentifierRule::apply(args, [](UpdateArgs& args) {
    admit_memory_id(args.memory_id, "memory_id");
    admit_owner_and_metadata(args);
  });
}

void admit_identifiers(HistoryArgs& args) {
  IdentifierRule::apply(args, [](HistoryArgs& args) {
    admit_memory_id(args.memory_id, "memory_id");
    admit_owner_id(args.user_id, "user_id");
    admit_owner_id(args.agent_id, "agent_id");
  });
}

bool deletes_nothing(const DeleteArgs& args, vesk_core::Logger& logger) noexcept {
  if (!names_no_memory(args)) return false;
  logger.warning(EMPTY_MEMORY_IDS_WARNING);
  return true;
}

std::string memory_id_case_hint(std::string_view memory_id) {
  if (std::none_of(memory_id.begin(), memory_id.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return {};
  return "; ids match exactly, letter case included, and this one holds capital letters: give the id as the "
         "library answered it";
}

}  // namespace vesk_memory::clients
