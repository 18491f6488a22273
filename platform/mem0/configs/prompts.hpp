// The engine's prompts: fact extraction and memory update, and the messages built from them.
//
//   host::Json messages = mem0::fact_extraction_messages(instructions, conversation_lines);
//
// Both prompts ask for one JSON object: extraction {"facts": [texts]}, update
// {"memory": [{"id", "text", "event"}]} with events ADD, UPDATE, DELETE and NONE.
#pragma once

#include <string>
#include <string_view>

#include "host/json.hpp"

namespace mem0 {

// The default instructions for extracting facts about the user from a conversation.
extern const std::string USER_MEMORY_EXTRACTION_PROMPT;
// The default instructions for reconciling new facts with stored memories.
extern const std::string UPDATE_MEMORY_PROMPT;

// [system: instructions, user: "Conversation:\n" + conversation].
host::Json fact_extraction_messages(const std::string& instructions, const std::string& conversation);
// [system: instructions, user: the stored memories ([{"id", "text"}]) and the new facts, as JSON].
host::Json memory_update_messages(const std::string& instructions, const host::Json& stored_memories,
                                  const host::Json& new_facts);

}  // namespace mem0
