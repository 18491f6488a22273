/*
 * Holds the two default instruction texts and builds the system and user messages that carry them
 * to a language model. The builders take the instructions as a parameter and never read the
 * defaults themselves, so a caller can pass a custom prompt the same way.
 */
#include "mem0/configs/prompts.hpp"

namespace mem0 {

// The header's extern declaration gives this const external linkage, so the include above must
// stay. It is filled in during static initialisation, so no other file's static initialiser may
// rely on it.
const std::string USER_MEMORY_EXTRACTION_PROMPT =
    R"(You pick out what is worth remembering from a conversation between a user and an assistant.

Read the conversation and list the facts that will still matter in later conversations: the user's preferences, plans, habits, relationships, personal details and opinions, and anything the user asks to be remembered. Keep what the assistant says about the user only when the user confirmed it.

Rules:
- Write each fact as one short sentence that stands on its own, in the language of the conversation.
- Skip greetings, small talk, questions and anything only true for this moment.
- Never keep secrets such as passwords, access keys or payment card numbers.
- Do not invent facts and do not list the same fact twice.
- When nothing is worth keeping, give an empty list.

Answer with one JSON object and nothing else, shaped like this:
{"facts": ["first fact", "second fact"]})";

// The wording may change, but the keys "memory", "id", "text" and "event" and the four event words
// are the answer format the header states, so keep them in step. The sample shows both shapes of
// an action: an UPDATE with an id and an ADD without one.
const std::string UPDATE_MEMORY_PROMPT =
    R"(You keep a memory store consistent. You get the memories already stored, each with an id, and facts just learnt. Decide how each new fact changes the store.

Events:
- ADD: the fact is new. Give it as "text" and leave "id" out.
- UPDATE: the fact corrects, contradicts or refines a stored memory about the same thing. Give that memory's "id" and the "text" that should replace it.
- DELETE: the fact says a stored memory is no longer true and nothing replaces it. Give that memory's "id".
- NONE: the fact is already stored. Give that memory's "id".

Rules:
- Use only ids of the stored memories; never make one up.
- Give one action per new fact, and change a stored memory at most once.
- Keep every text short and self-contained.

Answer with one JSON object and nothing else, shaped like this:
{"memory": [{"id": "0", "text": "new text", "event": "UPDATE"}, {"text": "another fact", "event": "ADD"}]})";

// Each inner list of key and value pairs becomes one JSON object, so the result is an array of two
// messages, the system one first.
host::Json fact_extraction_messages(const std::string& instructions, const std::string& conversation) {
  return host::Json::array({{{"role", "system"}, {"content", instructions}},
                            {{"role", "user"}, {"content", "Conversation:\n" + conversation}}});
}

host::Json memory_update_messages(const std::string& instructions, const host::Json& stored_memories,
                                  const host::Json& new_facts) {
  // A text that is not UTF-8 is shown with replacement characters rather than failing the add.
  const auto shown = [](const host::Json& value) {
    return value.dump(-1, ' ', false, host::Json::error_handler_t::replace);
  };
  // With no stored memories and one new fact, the body reads "Stored memories:", then [], an empty
  // line, "New facts:" and ["likes tea"].
  const std::string body = "Stored memories:\n" + shown(stored_memories) + "\n\nNew facts:\n" + shown(new_facts);
  return host::Json::array(
      {{{"role", "system"}, {"content", instructions}}, {{"role", "user"}, {"content", body}}});
}

}  // namespace mem0
