// The engine's own add: raw storage of messages, or fact extraction and reconciliation.
#include <exception>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/hash.hpp"
#include "host/pyjson.hpp"
#include "host/uuid.hpp"
#include "mem0/configs/enums.hpp"
#include "mem0/configs/prompts.hpp"
#include "mem0/embeddings/base.hpp"
#include "mem0/llms/base.hpp"
#include "mem0/memory/answers.hpp"
#include "mem0/memory/detail.hpp"
#include "mem0/memory/history_journal.hpp"
#include "mem0/memory/main.hpp"
#include "mem0/memory/memory_writes.hpp"
#include "mem0/memory/storage.hpp"
#include "mem0/utils/kwargs.hpp"
#include "mem0/vector_stores/base.hpp"
#include "mem0/vector_stores/filters.hpp"
#include "mem0/vector_stores/read_back.hpp"
#include "mem0/vector_stores/store_reads.hpp"
#include "vesk_core/outside_text.hpp"

namespace mem0 {
namespace {

// How many stored memories each new fact is compared with.
constexpr std::int64_t SIMILAR_MEMORIES_PER_FACT = 5;

struct Message {
  std::string role;
  std::string content;
  std::optional<std::string> name;
};

// What one add works with, read from its keyword arguments.
struct AddRequest {
  std::vector<Message> messages;
  host::Json base_payload;  // caller metadata with the identifiers over it
  host::Json identity;      // the identifiers the stored memories hold
  // What the lookup of similar memories asks the store: the identity, and the add's side of
  // the conversation where its metadata names it.
  host::Json lookup_filters;
  bool infer = true;
  std::optional<std::string> prompt;
  std::shared_ptr<LLMBase> llm;
};

Message read_message(const host::Value& message) {
  if (!message.is_map()) throw host::ValueError("Each message must be a mapping with a role and a content");
  const host::Value::Map& fields = message.as_map();
  const host::Value* role = fields.find("role");
  const host::Value* content = fields.find("content");
  if (role == nullptr || !role->is_string() || content == nullptr || !content->is_string()) {
    throw host::ValueError("Each message needs a text 'role' and a text 'content'");
  }
  return {role->as_string(), content->as_string(), detail::optional_text(fields, "name")};
}

std::vector<Message> read_messages(const host::Value& messages) {
  if (messages.is_string()) return {{"user", messages.as_string(), std::nullopt}};
  if (messages.is_map()) return {read_message(messages)};
  if (!messages.is_list()) {
    throw host::ValueError("messages must be a text, a message mapping or a list of message mappings");
  }
  std::vector<Message> read;
  for (const host::Value& message : messages.as_list()) read.push_back(read_message(message));
  return read;
}

// The entries a stored memory's payload adds to the caller's metadata: the identifiers, "data",
// "hash", "created_at", "updated_at", "role" and "actor_id".
constexpr std::size_t PAYLOAD_OWN_FIELDS = detail::IDENTITY_KEYS.size() + 6;

// A copy of the mapping `base` with room for `extra` more entries: a mapping that grows copies
// every entry it holds (the messages' texts among them) on each growth.
host::Json mapping_with_room(const host::Json& base, std::size_t extra) {
  host::Json copy = host::Json::object();
  auto& entries = copy.get_ref<host::Json::object_t&>();
  entries.reserve(base.size() + extra);
  for (const auto& entry : base.get_ref<const host::Json::object_t&>()) entries.push_back(entry);
  return copy;
}

AddRequest read_request(const AsyncMemory& self, const host::Value& kwargs) {
  const host::Value::Map& given = bind_kwargs("add", self.surface().async_memory_add, kwargs);
  AddRequest request;
  request.messages = read_messages(given.at("messages"));
  request.base_payload = detail::json_mapping(given.find("metadata"), "metadata", PAYLOAD_OWN_FIELDS);
  for (std::string_view key : detail::IDENTITY_KEYS) {
    if (auto value = detail::optional_text(given, key)) request.base_payload[std::string(key)] = *value;
  }
  request.identity = detail::identity_of(request.base_payload);
  if (request.identity.empty()) {
    throw host::ValueError("At least one of 'user_id', 'agent_id' or 'run_id' must be provided to add");
  }
  request.lookup_filters = request.identity;
  for (std::string_view key : CONVERSATION_SIDE_KEYS) {
    const auto side = request.base_payload.find(key);
    if (side != request.base_payload.end() && side->is_string()) request.lookup_filters[std::string(key)] = *side;
  }
  if (const host::Value* infer = given.find("infer")) request.infer = host::truthy(*infer);
  if (auto memory_type = detail::optional_text(given, "memory_type")) {
    if (*memory_type == to_string(MemoryType::PROCEDURAL)) {
      throw host::ValueError("Procedural memories are not supported by this engine");
    }
    throw host::ValueError("Invalid memory_type: '" + *memory_type + "'");
  }
  request.prompt = detail::optional_text(given, "prompt");
  request.llm = self.llm();
  if (const host::Value* llm = given.find("llm"); llm != nullptr && !llm->is_null()) {
    request.llm = llm->as_object<LLMBase>();
    if (!request.llm) throw host::TypeError("llm must be a language model");
  }
  return request;
}

// A copy of the base payload with room for the payload's own fields.
host::Json copy_of_base(const host::Json& base) { return mapping_with_room(base, PAYLOAD_OWN_FIELDS); }

// The payload of a new memory holding `text`: `payload` (the base, with room) and the memory's
// own fields.
host::Json new_payload(host::Json payload, const std::string& text, const std::string& now) {
  payload["data"] = text;
  payload["hash"] = host::md5_hex(text);
  payload["created_at"] = now;
  payload["updated_at"] = now;
  return payload;
}

HistoryFields history_fields(const host::Json& payload, std::optional<std::string> updated_at,
                             std::int64_t is_deleted = 0) {
  return {.created_at = detail::text_field(payload, "created_at"),
          .updated_at = std::move(updated_at),
          .actor_id = detail::text_field(payload, "actor_id"),
          .role = detail::text_field(payload, "role"),
          .is_deleted = is_deleted};
}

// Embeds every text at once (embed_text: on worker threads unless the embedder works on the
// loop), with the purpose of the same position.
host::Task<std::vector<std::vector<float>>> embed_each(std::shared_ptr<EmbeddingBase> embedder,
                                                       std::optional<std::size_t> width,
                                                       std::vector<std::string> texts,
                                                       std::vector<std::string> purposes) {
  if (texts.size() == 1) {
    std::vector<std::vector<float>> one;
    one.push_back(co_await embed_text(std::move(embedder), std::move(texts[0]), std::move(purposes[0]), width));
    co_return one;
  }
  std::vector<host::Task<std::vector<float>>> jobs;
  jobs.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    jobs.push_back(embed_text(embedder, std::move(texts[i]), std::move(purposes[i]), width));
  }
  co_return co_await host::gather(std::move(jobs));
}

host::Task<std::vector<std::vector<float>>> embed_all(const AsyncMemory& self, std::vector<std::string> texts,
                                                      std::string purpose) {
  std::vector<std::string> purposes(texts.size(), purpose);
  co_return co_await embed_each(self.embedding_model(), self.embedding_width(), std::move(texts), std::move(purposes));
}

host::Task<std::string> ask(std::shared_ptr<LLMBase> llm, host::Json messages) {
  co_return co_await generate_text(std::move(llm), std::move(messages),
                                   {.response_format = host::Json{{"type", "json_object"}}});
}

// One "ADD" row of the add's answer.
host::Json added_row(const std::string& id, const std::string& memory) {
  host::Json row = host::Json::object();
  auto& entries = row.get_ref<host::Json::object_t&>();
  entries.reserve(3);
  entries.emplace_back("id", id);
  entries.emplace_back("memory", memory);
  entries.emplace_back("event", "ADD");
  return row;
}

// What write_new_memories did: which memories are stored, and what stopped it, if anything.
struct NewMemoriesWritten {
  std::vector<bool> stored;    // by position
  std::exception_ptr failure;  // the error that stopped the job
  std::string failed_step;     // what failed, for the warning
};

// Stores new memories (one store insert), then their history rows, in one worker job. The first
// failure ends the job: after a failed insert the memories are read back, so the rows the store
// took all the same (a bulk write that failed part-way or whose answer was lost, a refresh that
// failed after the write) still count as stored, and those whose request may yet be applied
// make the failure a WriteOutcomeUnknownError naming them; after a failed history row every
// memory is stored. So the add can answer exactly what is stored instead of failing over rows
// it left behind. Errors outside the ordinary family still pass.
// The new memories' write sections are held throughout: a writer that finds a new memory in the
// store (another add's lookup, a listing) before its ADD history row is written waits for that
// row, so a memory's history always starts with its ADD.
host::Task<NewMemoriesWritten> write_new_memories(const AsyncMemory& self, std::vector<std::vector<float>> vectors,
                                                  std::vector<host::Json> payloads, std::vector<std::string> ids) {
  const host::KeyedLock::Guard sections = co_await self.hold_write_sections(ids);
  auto store = self.vector_store();
  auto journal = self.history_journal();
  // The ids of a write cancelled in flight: it may have been applied, once it was sent.
  const std::vector<std::string> in_flight = ids;
  auto sent = std::make_shared<WriteSent>(*store);
  auto write = [store, journal, sent, vectors = std::move(vectors), payloads = std::move(payloads),
                ids = std::move(ids)] {
    const WriteSent::Scope marking(*sent);
    NewMemoriesWritten written{.stored = std::vector<bool>(ids.size(), false)};
    std::vector<HistoryRecord> rows;
    rows.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      rows.push_back(SQLiteManager::history_row(ids[i], std::nullopt, payloads[i]["data"].get<std::string>(), "ADD",
                                                history_fields(payloads[i], std::nullopt)));
    }
    try {
      journal->carrying(rows, [&] { store->insert(vectors, payloads, ids); });
    } catch (const host::Exception&) {
      written.failure = std::current_exception();
      written.failed_step = "storing the new memories";
      // A write that never left (refused before it was sent, or its job stopped first) stored
      // nothing: there is nothing to read back.
      if (!sent->may_have_left()) return written;
      StoredAfterFailure held = stored_after_failure(*store, ids, written.failure);
      written.stored = std::move(held.stored);
      if (held.unknown) written.failure = held.unknown;
      // The memories that stand all the same get their history rows; a history that fails
      // too changes nothing of the answer, whose warning names the first failure.
      std::vector<HistoryRecord> stood;
      for (std::size_t i = 0; i < ids.size(); ++i)
        if (written.stored[i]) stood.push_back(std::move(rows[i]));
      try {
        if (!stood.empty()) journal->write(stood);
      } catch (const host::Exception&) {
      }
      return written;
    }
    written.stored.assign(ids.size(), true);
    try {
      journal->write(rows);
    } catch (const host::Exception&) {
      written.failure = std::current_exception();
      written.failed_step = "writing the history row of memory " + ids.front();
    }
    return written;
  };
  try {
    co_return co_await host::to_thread(std::move(write));
  } catch (const host::CancelledError&) {
    // Stopped before its write was sent, the job sends nothing now: nothing of it is in doubt.
    if (!sent->may_have_left()) throw;
    rethrow_with_progress(std::current_exception(), {.unconfirmed = in_flight});
  }
}

// An add that failed part-way: with nothing applied it fails as a whole (raising `failure`),
// else its answer is the changes applied and this warning names the cause.
// A write of unknown outcome (its answer lost, or cut short by the operation's limit) is raised
// with the ids the add applied: answering those alone would name fewer writes than may stand.
void answer_stopped_part_way(const std::string& failed_step, const std::exception_ptr& failure,
                             const host::Json& results, std::size_t planned) {
  const std::size_t applied = results.size();
  if (write_progress_of(failure) != nullptr ||
      dynamic_cast<const host::CancelledError*>(host::as_base_exception(failure)) != nullptr) {
    WriteProgress done;
    for (const host::Json& row : results) done.applied.push_back(row["id"].get<std::string>());
    rethrow_with_progress(failure, done);
  }
  if (applied == 0) std::rethrow_exception(failure);
  const host::BaseException* error = host::as_base_exception(failure);
  // The class and the library's words of the cause; the failure's message, which may quote the
  // store's answer, at debug.
  detail::engine_logger().warning("Add stopped part-way: %s failed with %s; it answers the %s of its %s changes "
                                  "that were applied",
                                  failed_step, error != nullptr ? vesk_core::failure_cause(*error) : "an unknown error",
                                  applied, planned);
  if (error != nullptr)
    detail::engine_logger().debug("Add stopped part-way: %s failure detail: %s", failed_step,
                                  vesk_core::outside_text(error->message()));
}

// Stores every non-system message as it is.
host::Task<host::Json> add_raw(std::shared_ptr<AsyncMemory> self, AddRequest request) {
  std::vector<Message> kept;
  for (Message& message : request.messages) {
    if (message.role != "system" && !message.content.empty()) kept.push_back(std::move(message));
  }
  host::Json results = host::Json::array();
  if (kept.empty()) co_return host::Json{{"results", std::move(results)}};

  std::vector<std::string> texts;
  texts.reserve(kept.size());
  for (const Message& message : kept) texts.push_back(message.content);
  std::vector<std::vector<float>> vectors = co_await embed_all(*self, std::move(texts), "add");

  const std::string now = detail::now_iso();
  std::vector<host::Json> payloads;
  std::vector<std::string> ids;
  payloads.reserve(kept.size());
  ids.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Message& message = kept[i];
    // The last payload takes the base itself.
    host::Json base = i + 1 < kept.size() ? copy_of_base(request.base_payload) : std::move(request.base_payload);
    host::Json payload = new_payload(std::move(base), message.content, now);
    payload["role"] = message.role;
    if (message.name) payload["actor_id"] = *message.name;
    payloads.push_back(std::move(payload));
    ids.push_back(host::uuid4());
    results.push_back(added_row(ids.back(), message.content));
  }
  const std::size_t planned = ids.size();
  const NewMemoriesWritten written =
      co_await write_new_memories(*self, std::move(vectors), std::move(payloads), std::move(ids));
  host::Json stored = host::Json::array();
  for (std::size_t i = 0; i < planned; ++i) {
    if (written.stored[i]) stored.push_back(std::move(results[i]));
  }
  if (written.failure) answer_stopped_part_way(written.failed_step, written.failure, stored, planned);
  co_return host::Json{{"results", std::move(stored)}};
}

std::string extraction_instructions(const AsyncMemory& self, const std::optional<std::string>& prompt) {
  std::string instructions = self.custom_fact_extraction_prompt().value_or(USER_MEMORY_EXTRACTION_PROMPT);
  const auto append = [&](const std::optional<std::string>& extra) {
    if (host::is_set(extra) && instructions.find(*extra) == std::string::npos) {
      instructions += "\n\nFurther instructions from the application:\n" + *extra;
    }
  };
  if (self.surface().profile == "2.x") append(self.config().custom_instructions);
  append(prompt);
  return instructions;
}

// One change an add makes, planned before anything is written.
struct Change {
  std::string event;  // "ADD", "UPDATE" or "DELETE"
  std::string id;
  std::string text;    // the new text (ADD, UPDATE)
  host::Json payload;  // ADD: the payload to write (a stored memory's is read when written)
  std::vector<float> vector;  // ADD
};

// A stored memory a new fact was compared with.
struct Known {
  std::string id;
  host::Json payload;
  bool changed = false;
};

// Actions of one update answer that were left out of the plan, logged as one line per reason
// however many there were.
struct PlanNotes {
  struct Ids {
    std::size_t count = 0;
    std::string first;
    void note(const std::string& id) {
      if (count++ == 0) first = id;
    }
  };
  Ids unknown_ids;    // ids the prompt did not show
  Ids changed_twice;  // a memory an earlier action already changes
  std::size_t adds_past_facts = 0;
  std::size_t adds_already_held = 0;

  void log(std::size_t facts) const {
    vesk_core::Logger& logger = detail::engine_logger();
    if (unknown_ids.count > 0) {
      logger.warning("Memory update answer names unknown memory ids (count %s, first %s); those actions are skipped",
                     unknown_ids.count, unknown_ids.first);
    }
    if (changed_twice.count > 0) {
      logger.warning("Memory update answer changes memories more than once (count %s, first id %s); the later "
                     "actions are skipped",
                     changed_twice.count, changed_twice.first);
    }
    if (adds_past_facts > 0) {
      logger.warning("Memory update answer adds more memories than the %s facts it was asked about (count %s); "
                     "the extra ADD actions are dropped",
                     facts, adds_past_facts);
    }
    if (adds_already_held > 0) {
      logger.info("Memory update answer adds %s texts the owner's memories already hold; those actions change "
                  "nothing",
                  adds_already_held);
    }
  }
};

host::Task<host::Json> add_inferred(std::shared_ptr<AsyncMemory> self, AddRequest request) {
  vesk_core::Logger& logger = detail::engine_logger();
  std::string conversation;
  for (const Message& message : request.messages) {
    if (message.role == "system" || message.content.empty()) continue;
    conversation += message.role + ": " + message.content + "\n";
  }
  host::Json results = host::Json::array();
  if (conversation.empty()) co_return host::Json{{"results", std::move(results)}};

  // 1. Facts.
  const std::string extraction_answer = co_await ask(
      request.llm, fact_extraction_messages(extraction_instructions(*self, request.prompt), conversation));
  detail::AnswerRead<std::vector<std::string>> facts = detail::read_facts(extraction_answer, MAX_ADD_PLAN_ITEMS);
  if (!facts.value) {
    logger.error("Fact extraction answer could not be read (%s); the add changed nothing", facts.error);
    logger.debug("Fact extraction answer: %s", vesk_core::outside_text(extraction_answer));
    co_return host::Json{{"results", std::move(results)}};
  }
  if (facts.dropped > 0) {
    logger.warning("Fact extraction answer holds %s facts past the cap of %s; they are dropped", facts.dropped,
                   MAX_ADD_PLAN_ITEMS);
  }
  if (facts.value->empty()) co_return host::Json{{"results", std::move(results)}};

  // 2. The owner's stored memories closest to each fact.
  std::vector<std::vector<float>> fact_vectors = co_await embed_all(*self, *facts.value, "add");
  std::map<std::string, std::vector<float>> vector_of;
  for (std::size_t i = 0; i < facts.value->size(); ++i) vector_of[(*facts.value)[i]] = fact_vectors[i];
  auto store = self->vector_store();
  std::vector<host::Task<std::vector<OutputData>>> lookups;
  for (std::size_t i = 0; i < facts.value->size(); ++i) {
    auto find = [store, args = VectorSearchArgs{.query = (*facts.value)[i], .vectors = fact_vectors[i],
                                                .filters = request.lookup_filters,
                                                .top_k = SIMILAR_MEMORIES_PER_FACT}] {
      return store->search(args);
    };
    lookups.push_back(read_store(store, std::move(find)));
  }
  std::vector<Known> known;
  for (const std::vector<OutputData>& hits : co_await host::gather(std::move(lookups))) {
    for (const OutputData& hit : hits) {
      bool seen = false;
      for (const Known& entry : known) seen = seen || entry.id == hit.id;
      if (!seen) known.push_back({hit.id, *hit.payload});
    }
  }

  // 3. What to do with each fact: every fact is new when nothing similar is stored.
  std::vector<detail::MemoryAction> actions;
  if (known.empty()) {
    for (const std::string& fact : *facts.value) actions.push_back({"ADD", std::nullopt, fact});
  } else {
    // The model sees short ids ("0", "1", ...) in place of the stored ones.
    host::Json stored = host::Json::array();
    for (std::size_t i = 0; i < known.size(); ++i) {
      stored.push_back({{"id", std::to_string(i)}, {"text", detail::text_field(known[i].payload, "data").value_or("")}});
    }
    const std::string instructions = self->config().custom_update_memory_prompt.value_or(UPDATE_MEMORY_PROMPT);
    const std::string update_answer =
        co_await ask(request.llm, memory_update_messages(instructions, stored, host::Json(*facts.value)));
    detail::AnswerRead<std::vector<detail::MemoryAction>> read =
        detail::read_memory_actions(update_answer, MAX_ADD_PLAN_ITEMS);
    if (!read.value) {
      logger.error("Memory update answer could not be read (%s); the add changed nothing", read.error);
      logger.debug("Memory update answer: %s", vesk_core::outside_text(update_answer));
      co_return host::Json{{"results", std::move(results)}};
    }
    if (read.dropped > 0) {
      logger.warning("Memory update answer holds %s actions past the cap of %s; they are dropped", read.dropped,
                     MAX_ADD_PLAN_ITEMS);
    }
    actions = std::move(*read.value);
  }

  // 4. Plan the changes. The plan stays within what the model was asked about: at most one ADD
  // per fact, changes only of memories the prompt showed, each at most once. An ADD of a text
  // the owner's shown memories (or an earlier change of this plan) already hold changes
  // nothing, so a retried add stores no second copy of what the first attempt stored.
  std::set<std::string> held_texts;
  for (const Known& entry : known) held_texts.insert(detail::text_field(entry.payload, "data").value_or(""));
  std::size_t adds_left = facts.value->size();
  PlanNotes notes;
  std::vector<Change> changes;
  for (const detail::MemoryAction& action : actions) {
    if (action.event == "NONE") continue;
    if (action.event == "ADD") {
      if (held_texts.contains(action.text)) {
        ++notes.adds_already_held;
        continue;
      }
      if (adds_left == 0) {
        ++notes.adds_past_facts;
        continue;
      }
      --adds_left;
      held_texts.insert(action.text);
      Change change{.event = "ADD", .id = host::uuid4(), .text = action.text};
      change.payload = new_payload(copy_of_base(request.base_payload), action.text, detail::now_iso());
      if (const auto found = vector_of.find(action.text); found != vector_of.end()) change.vector = found->second;
      changes.push_back(std::move(change));
      continue;
    }
    const std::optional<long long> number = host::try_py_int(*action.id);
    if (!number || *number < 0 || static_cast<std::size_t>(*number) >= known.size()) {
      notes.unknown_ids.note(*action.id);
      continue;
    }
    Known& target = known[static_cast<std::size_t>(*number)];
    if (target.changed) {
      notes.changed_twice.note(*action.id);
      continue;
    }
    const std::string old_text = detail::text_field(target.payload, "data").value_or("");
    if (action.event == "UPDATE" && action.text == old_text) continue;
    target.changed = true;
    if (action.event == "UPDATE") held_texts.insert(action.text);
    changes.push_back(Change{.event = action.event, .id = target.id, .text = action.text});
  }
  notes.log(facts.value->size());

  // 5. Apply the plan: the new memories first (embedded together, stored in one job with their
  // history rows), then each change of a stored memory from its fresh row inside its write
  // section. A planned change whose memory is gone by then is skipped. The first failure stops
  // the add, which then answers exactly the changes applied before it, with a warning naming
  // the cause: never nothing over stored rows.
  std::vector<std::string> texts;
  for (const Change& change : changes) {
    if (change.event == "ADD" && change.vector.empty()) texts.push_back(change.text);
  }
  std::vector<std::vector<float>> vectors;
  if (!texts.empty()) vectors = co_await embed_all(*self, std::move(texts), "add");
  std::size_t next = 0;
  std::vector<std::size_t> add_positions;
  std::vector<std::vector<float>> add_vectors;
  std::vector<host::Json> add_payloads;
  std::vector<std::string> add_ids;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    Change& change = changes[i];
    if (change.event != "ADD") continue;
    if (change.vector.empty()) change.vector = std::move(vectors[next++]);
    add_positions.push_back(i);
    add_vectors.push_back(std::move(change.vector));
    add_payloads.push_back(std::move(change.payload));
    add_ids.push_back(change.id);
  }

  std::vector<host::Json> applied(changes.size());  // the answer's row of each applied change
  std::string failed_step;
  std::exception_ptr failure;
  if (!add_ids.empty()) {
    const NewMemoriesWritten written =
        co_await write_new_memories(*self, std::move(add_vectors), std::move(add_payloads), std::move(add_ids));
    for (std::size_t k = 0; k < add_positions.size(); ++k) {
      const Change& change = changes[add_positions[k]];
      if (written.stored[k]) applied[add_positions[k]] = added_row(change.id, change.text);
    }
    failed_step = written.failed_step;
    failure = written.failure;
  }

  // A memory the lookup showed is changed only while it still is the owner's: its row is
  // held to the lookup's filters again, as read inside its write section.
  const Filter owner_rows = Filter::compile(request.lookup_filters);
  PlanNotes::Ids outside_owner_ids;
  for (std::size_t i = 0; i < changes.size() && !failure; ++i) {
    const Change& change = changes[i];
    if (change.event == "ADD") continue;
    const bool update = change.event == "UPDATE";
    bool outside_owner = false;
    auto plan = [update, &change, &owner_rows, &outside_owner](const host::Json& fresh) {
      outside_owner = !owner_rows.matches(fresh);
      if (outside_owner) return detail::MemoryWrite::nothing();
      if (!update) return detail::MemoryWrite::remove();
      if (detail::text_field(fresh, "data") == change.text) return detail::MemoryWrite::nothing();
      host::Json payload = fresh;
      payload["data"] = change.text;
      payload["hash"] = host::md5_hex(change.text);
      payload["updated_at"] = detail::now_iso();
      return detail::MemoryWrite::update(change.text, std::move(payload));
    };
    detail::MemoryWritten done;
    try {
      done = co_await detail::write_memory(*self, change.id, std::move(plan));
    } catch (const host::Exception&) {
      failure = std::current_exception();
      failed_step = std::string(update ? "updating" : "deleting") + " memory " + change.id;
      break;
    } catch (const host::CancelledError&) {
      // Cut short by the operation's limit or its caller: raised below, naming what was applied.
      failure = std::current_exception();
      break;
    }
    if (!done.found) {
      logger.warning("Memory update answer %s memory %s, which is no longer stored; that action is skipped",
                     update ? "updates" : "deletes", change.id);
      continue;
    }
    if (outside_owner) {
      outside_owner_ids.note(change.id);
      continue;
    }
    if (done.kind == detail::MemoryWrite::Kind::update) {
      applied[i] = {{"id", change.id}, {"memory", change.text}, {"event", "UPDATE"}, {"previous_memory", done.old_text}};
    } else if (done.kind == detail::MemoryWrite::Kind::remove) {
      self->_remove_memory_from_entity_store(change.id, request.identity);
      applied[i] = {{"id", change.id}, {"memory", done.old_text}, {"event", "DELETE"}};
    }
    if (done.history_failure) {
      failure = done.history_failure;
      failed_step = "writing the history row of memory " + change.id;
    }
  }

  if (outside_owner_ids.count > 0) {
    logger.warning("Memory update answer changes memories that are not the adding owner's (count %s, first id %s); "
                   "those actions are skipped",
                   outside_owner_ids.count, outside_owner_ids.first);
  }
  for (host::Json& row : applied) {
    if (!row.is_null()) results.push_back(std::move(row));
  }
  if (failure) answer_stopped_part_way(failed_step, failure, results, changes.size());
  co_return host::Json{{"results", std::move(results)}};
}

}  // namespace

host::Task<host::Json> AsyncMemory::engine_add(AsyncMemory& self, host::Value kwargs) {
  std::shared_ptr<AsyncMemory> keep_alive = self.shared_from_this();
  AddRequest request = read_request(self, kwargs);
  if (!request.infer) co_return co_await add_raw(std::move(keep_alive), std::move(request));
  co_return co_await add_inferred(std::move(keep_alive), std::move(request));
}

}  // namespace mem0
