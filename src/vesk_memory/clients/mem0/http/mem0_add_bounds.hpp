// The size of an add a memory service can answer: an add past it is refused before anything
// is sent, as its answer could outgrow what the client reads (mem0/answer_bounds.hpp) and a
// stored row would be reported as a failed add.
//
//   refuse_unanswerable_add(args);   // MemoryInputError naming `messages` and the limit
//
// Pure: no state, no logging.
#pragma once

#include "vesk_memory/clients/memory_client.hpp"

namespace vesk_memory::clients {

// Throws MemoryInputError when `args.messages` holds more than mem0::MAX_ADD_MESSAGES messages
// ("messages holds <n> messages, more than the 1000 one add to a memory service takes
// (MAX_ADD_MESSAGES); add them in parts") or more than mem0::MAX_ADD_TEXT_BYTES bytes of
// content ("messages holds <n> bytes of content, more than the 4194304 one add to a memory
// service takes (MAX_ADD_TEXT_BYTES); add them in parts"). debug_info carries "argument"
// ("messages"), "value" and "limit". A text item counts its bytes, any other item its JSON
// text.
void refuse_unanswerable_add(const AddArgs& args);

}  // namespace vesk_memory::clients
