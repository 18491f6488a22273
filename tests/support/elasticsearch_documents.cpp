// The stand-in's document APIs: get, index, create, update, delete, mget and bulk.
#include <algorithm>
#include <utility>

#include "support/elasticsearch_scripts.hpp"
#include "support/elasticsearch_field_names.hpp"
#include "support/elasticsearch_store.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

using host::Json;

namespace {

// Reported by each stored write and each delete; an update that changes nothing reports zeros
// instead.
const Json WRITE_SHARDS = {{"total", 1}, {"successful", 1}, {"failed", 0}};
// The top-level keys an update body may hold. update_document() refuses any other, so support for
// a new key has to start here.
const char* const UPDATE_KEYS[] = {"doc", "upsert", "doc_as_upsert", "script", "scripted_upsert", "detect_noop",
                                   "_source"};
// The keys allowed in the metadata of a bulk action line; bulk() refuses the whole request on any
// other.
const char* const BULK_META_KEYS[] = {"_index", "_id", "if_seq_no", "if_primary_term", "retry_on_conflict",
                                      "routing", "version", "version_type", "pipeline", "require_alias",
                                      "_source", "dynamic_templates"};

// Extra error fields that version conflicts and the missing-document failure carry to say where
// they arose.
Json shard_extra(const std::string& uuid, const std::string& index) {
  return {{"index_uuid", uuid}, {"shard", "0"}, {"index", index}};
}

void check_id(const std::string& id) {
  // size() counts bytes, not characters: 256 two-byte UTF-8 letters make 512 and pass, one more
  // fails.
  if (id.size() > 512) {
    fail(400, "action_request_validation_exception",
         "Validation Failed: 1: id [" + id + "] is too long, must be no longer than 512 bytes but was: " +
             std::to_string(id.size()) + ";");
  }
}

// Conditional writes: if_seq_no and if_primary_term come together and name the current
// version of the document.
void check_condition_pair(std::optional<std::int64_t> if_seq_no, std::optional<std::int64_t> if_primary_term) {
  // True when exactly one of the two is set. The message then depends on which, and
  // if_primary_term is dereferenced only where if_seq_no is absent, so it must hold a value there.
  if (if_seq_no.has_value() != if_primary_term.has_value()) {
    fail(400, "action_request_validation_exception",
         if_seq_no ? "Validation Failed: 1: ifSeqNo is set, but primary term is [0];"
                   : "Validation Failed: 1: ifSeqNo is unassigned, but primary term is [" +
                         std::to_string(*if_primary_term) + "];");
  }
  // Both or neither are set by now. Callers rely on that: after this function they test if_seq_no
  // alone and dereference both.
  if (if_primary_term && *if_primary_term <= 0) {
    fail(400, "action_request_validation_exception", "Validation Failed: 1: primary term must be positive;");
  }
}

// Partial documents merge into mappings key by key; everything else is replaced.
void merge_doc(Json& target, const Json& doc) {
  // Merging {"a": {"y": 2}, "b": [2]} into {"a": {"x": 1}, "b": [1]} gives {"a": {"x": 1, "y": 2},
  // "b": [2]}: objects are joined at any depth, arrays are replaced whole. A null value is stored
  // as null and does not remove the key.
  for (const auto& [key, value] : doc.items()) {
    if (value.is_object() && target.contains(key) && target[key].is_object()) {
      merge_doc(target[key], value);
    } else {
      target[key] = value;
    }
  }
}

// A boolean query parameter: present with "" or "true".
bool bool_param(const Call& call, const std::string& name) {
  // An absent parameter is false, and so is any other text, such as "1".
  const auto it = call.params.find(name);
  return it != call.params.end() && (it->second.empty() || it->second == "true");
}

}  // namespace

Json Store::document_body(const Index& index, const std::string& id, const Document* document,
                          const Json& spec) const {
  // A null document is a normal answer here, not a failure, so mget() can list missing documents
  // among found ones.
  if (document == nullptr) return {{"_index", index.name}, {"_id", id}, {"found", false}};
  Json body = {{"_index", index.name},       {"_id", id},   {"_version", document->version},
               {"_seq_no", document->seq_no}, {"_primary_term", document->primary_term},
               {"found", true}};
  // A spec of false leaves "_source" out altogether; any other spec goes through the filter.
  if (spec != false) body["_source"] = filter_source(document->source, spec);
  return body;
}

// The one path by which index, create, update and bulk store a document. The checks come first and
// the map is changed last, so a refused write leaves the stored document as it was and uses up no
// sequence number.
Store::WriteResult Store::write(Index& index, std::optional<std::string> id, const Json& source, bool create_only,
                                std::optional<std::int64_t> if_seq_no, std::optional<std::int64_t> if_primary_term) {
  check_writable(index.name, index.write_blocked);
  check_condition_pair(if_seq_no, if_primary_term);
  if (create_only && if_seq_no) {
    fail(400, "action_request_validation_exception",
         "Validation Failed: 1: create operations do not support compare and set. use index instead;");
  }
  // The counter belongs to the store, not to the index, so generated ids do not repeat from one
  // index to another.
  if (!id) id = "gen-" + std::to_string(++_next_generated);
  check_id(*id);
  auto existing = index.documents.find(*id);
  // Null means that no document has this id; the conflict checks, the new version and the
  // created/updated result all follow from it.
  const Document* current = existing == index.documents.end() ? nullptr : &existing->second;
  const Json extra = shard_extra(index.uuid, index.name);
  if (create_only && current != nullptr) {
    fail(409, "version_conflict_engine_exception",
         "[" + *id + "]: version conflict, document already exists (current version [" +
             std::to_string(current->version) + "])",
         extra);
  }
  // Both numbers must match the stored document, so a caller that read it before someone else's
  // write gets a 409 instead of overwriting that write. A missing document is a conflict as well,
  // never a creation.
  if (if_seq_no) {
    const std::string required = "[" + *id + "]: version conflict, required seqNo [" + std::to_string(*if_seq_no) +
                                 "], primary term [" + std::to_string(*if_primary_term) + "]. ";
    if (current == nullptr) fail(409, "version_conflict_engine_exception", required + "but no document was found", extra);
    if (current->seq_no != *if_seq_no || current->primary_term != *if_primary_term) {
      fail(409, "version_conflict_engine_exception",
           required + "current document has seqNo [" + std::to_string(current->seq_no) + "] and primary term [" +
               std::to_string(current->primary_term) + "]",
           extra);
    }
  }
  // Runs before the sequence number is taken and the document stored, so a source that it refuses
  // is not kept.
  index_source(index.mappings, source, *id, total_fields_limit(index.settings));
  // The sequence number counts writes and deletes across the index, while the version belongs to
  // the document: two writes of a new id give versions 1 and 2. An id written again after its
  // deletion starts at 1, as the old entry is gone. The primary term is fixed at 1, so a condition
  // naming another term cannot match.
  Document document{*id, source, index.next_seq_no++, 1, current ? current->version + 1 : 1, _next_doc_number++};
  const bool created = current == nullptr;
  Json body = {{"_index", index.name},  {"_id", *id},          {"_version", document.version},
               {"result", created ? "created" : "updated"},    {"_shards", WRITE_SHARDS},
               {"_seq_no", document.seq_no}, {"_primary_term", document.primary_term}};
  index.documents[*id] = std::move(document);
  return {created ? 201 : 200, std::move(body)};
}

// Works out the new source from the stored one, then leaves storing to write(), which also
// compares the condition and raises the version.
Store::WriteResult Store::update_document(Index& index, const std::string& id, const Json& body,
                                          std::optional<std::int64_t> if_seq_no,
                                          std::optional<std::int64_t> if_primary_term, std::int64_t retry_on_conflict) {
  // write() checks this too, but an update that changes nothing returns without reaching it.
  check_writable(index.name, index.write_blocked);
  if (!body.is_object()) fail(400, "parsing_exception", "request body is required");
  for (const auto& [key, value] : body.items()) {
    if (std::find(std::begin(UPDATE_KEYS), std::end(UPDATE_KEYS), key) == std::end(UPDATE_KEYS)) {
      fail(400, "x_content_parse_exception", "[1:2] [UpdateRequest] unknown field [" + key + "]");
    }
  }
  // Exactly one of "doc" and "script" must be present; the two checks below refuse both and
  // neither.
  const bool has_doc = body.contains("doc");
  const bool has_script = body.contains("script");
  if (has_doc && has_script) {
    fail(400, "action_request_validation_exception", "Validation Failed: 1: can't provide both script and doc;");
  }
  if (!has_doc && !has_script) {
    fail(400, "action_request_validation_exception", "Validation Failed: 1: script or doc is missing;");
  }
  check_condition_pair(if_seq_no, if_primary_term);
  // A conditional update is neither retried inside the server nor an upsert.
  if (if_seq_no && retry_on_conflict > 0) {
    fail(400, "action_request_validation_exception", "Validation Failed: 1: compare and write operations can not be retried;");
  }
  if (if_seq_no && (body.contains("upsert") || body.value("doc_as_upsert", false))) {
    fail(400, "action_request_validation_exception",
         "Validation Failed: 1: compare and write operations can not be used with upsert;");
  }
  auto existing = index.documents.find(id);
  if (existing == index.documents.end()) {
    // The update gets the document first: a missing one fails there, conditional or not.
    if (body.contains("upsert")) return write(index, id, body["upsert"], true, std::nullopt, std::nullopt);
    // "upsert" wins when both forms are given. Either way the document is created without
    // conditions, because a conditional upsert was refused above.
    if (has_doc && body.value("doc_as_upsert", false)) return write(index, id, body["doc"], true, std::nullopt, std::nullopt);
    fail(404, "document_missing_exception", "[" + id + "]: document missing", shard_extra(index.uuid, index.name));
  }
  // A copy, so a script or merge that fails halfway leaves the stored document untouched, and the
  // original remains for the comparison below.
  Json source = existing->second.source;
  if (has_script) {
    run_update_script(body["script"], source);
  } else {
    if (!body["doc"].is_object()) fail(400, "parsing_exception", "[doc] must be an object");
    merge_doc(source, body["doc"]);
    // Merging {"k": 1} into a source that already has k = 1 changes nothing, so version and
    // sequence number stay as they are. Only "doc" updates get this check; a script that changes
    // nothing still goes on to write().
    if (body.value("detect_noop", true) && source == existing->second.source) {
      const Document& current = existing->second;
      return {200, {{"_index", index.name},      {"_id", id},         {"_version", current.version},
                    {"result", "noop"},           {"_shards", {{"total", 0}, {"successful", 0}, {"failed", 0}}},
                    {"_seq_no", current.seq_no},  {"_primary_term", current.primary_term}}};
    }
  }
  // Passes create_only as false because the document is known to exist; true would always raise a
  // conflict here.
  return write(index, id, source, false, if_seq_no, if_primary_term);
}

Store::WriteResult Store::delete_document(Index& index, const std::string& id, std::optional<std::int64_t> if_seq_no,
                                          std::optional<std::int64_t> if_primary_term) {
  check_writable(index.name, index.write_blocked);
  check_condition_pair(if_seq_no, if_primary_term);
  auto existing = index.documents.find(id);
  // Only a conditional delete treats a missing document as a conflict; a plain one goes on and
  // reports "not_found".
  if (if_seq_no) {
    const std::string required = "[" + id + "]: version conflict, required seqNo [" + std::to_string(*if_seq_no) +
                                 "], primary term [" + std::to_string(*if_primary_term) + "]. ";
    const Json extra = shard_extra(index.uuid, index.name);
    if (existing == index.documents.end()) {
      fail(409, "version_conflict_engine_exception", required + "but no document was found", extra);
    }
    if (existing->second.seq_no != *if_seq_no || existing->second.primary_term != *if_primary_term) {
      fail(409, "version_conflict_engine_exception",
           required + "current document has seqNo [" + std::to_string(existing->second.seq_no) +
               "] and primary term [" + std::to_string(existing->second.primary_term) + "]",
           extra);
    }
  }
  const bool found = existing != index.documents.end();
  // Deleting a document at version 3 reports 4; deleting an absent one reports 1.
  const std::int64_t version = found ? existing->second.version + 1 : 1;
  // The sequence number is used up even when nothing was found to delete.
  Json body = {{"_index", index.name},  {"_id", id},
               {"_version", version},   {"result", found ? "deleted" : "not_found"},
               {"_shards", WRITE_SHARDS}, {"_seq_no", index.next_seq_no++},
               {"_primary_term", 1}};
  // Erased last, since the version is read through the iterator above and erasing invalidates it.
  if (found) index.documents.erase(existing);
  return {found ? 200 : 404, std::move(body)};
}

// ---- Single-document APIs ------------------------------------------------------------------

Answer Store::get(const Call& call) {
  Index& index = concrete(*call.index);
  auto it = index.documents.find(*call.id);
  // A missing document gives a 404 with an ordinary "found": false body, not an error body.
  const Document* document = it == index.documents.end() ? nullptr : &it->second;
  return {document ? 200 : 404, document_body(index, *call.id, document, source_spec(call))};
}

Answer Store::index(const Call& call, bool create_only) {
  check_refresh(call);
  if (!call.body.is_object()) fail(400, "parse_exception", "request body is required");
  if (auto op_type = call.params.find("op_type"); op_type != call.params.end()) {
    if (op_type->second != "create" && op_type->second != "index") {
      bad_request("opType must be 'create' or 'index', found: [" + op_type->second + "]");
    }
    // The parameter can only add the create rule: a call that already demands creation keeps it
    // even with op_type=index.
    create_only = create_only || op_type->second == "create";
  }
  Index& index = index_for_write(*call.index, bool_param(call, "require_alias"));
  // call.id may be empty here, in which case write() generates one; update and delete dereference
  // theirs.
  auto result = write(index, call.id, call.body, create_only, long_param(call, "if_seq_no"),
                      long_param(call, "if_primary_term"));
  return {result.status, std::move(result.body)};
}

Answer Store::update(const Call& call) {
  check_refresh(call);
  Index* index = &index_for_write(*call.index, bool_param(call, "require_alias"));
  auto result = update_document(*index, *call.id, call.body, long_param(call, "if_seq_no"),
                                long_param(call, "if_primary_term"), long_param(call, "retry_on_conflict").value_or(0));
  return {result.status, std::move(result.body)};
}

Answer Store::delete_(const Call& call) {
  check_refresh(call);
  Index& index = concrete(*call.index);
  auto result = delete_document(index, *call.id, long_param(call, "if_seq_no"), long_param(call, "if_primary_term"));
  return {result.status, std::move(result.body)};
}

Answer Store::mget(const Call& call) {
  if (!call.body.is_object()) fail(400, "action_request_validation_exception", "Validation Failed: 1: no documents to get;");
  // Both request forms are first reduced to this list, so the lookup below is the same for "ids"
  // and "docs".
  std::vector<std::pair<std::string, std::string>> wanted;  // index, id
  if (call.body.contains("ids")) {
    if (!call.index) fail(400, "action_request_validation_exception", "Validation Failed: 1: index is missing for doc 0;");
    for (const auto& id : call.body["ids"]) wanted.emplace_back(*call.index, keyword_text(id));
  } else if (call.body.contains("docs")) {
    for (const auto& doc : call.body["docs"]) {
      // A document's own "_index" wins over the one in the path, which is only the fallback.
      const std::string index = doc.contains("_index") ? keyword_text(doc["_index"]) : call.index.value_or("");
      if (index.empty()) {
        // Each earlier entry has added one element, so the list's size is the zero-based position
        // of the faulty one.
        fail(400, "action_request_validation_exception",
             "Validation Failed: 1: index is missing for doc " + std::to_string(wanted.size()) + ";");
      }
      wanted.emplace_back(index, keyword_text(doc.value("_id", Json(""))));
    }
  } else {
    fail(400, "parsing_exception", "unknown parameter in mget body, expected [docs] or [ids]");
  }
  if (wanted.empty()) fail(400, "action_request_validation_exception", "Validation Failed: 1: no documents to get;");
  const Json spec = source_spec(call);
  Json docs = Json::array();
  for (const auto& [index_name, id] : wanted) {
    Index* index = find(index_name);
    // A missing index becomes an error entry in its place instead of failing the request, so the
    // asked documents keep their order and count.
    if (index == nullptr) {
      docs.push_back({{"_index", index_name}, {"_id", id}, {"error", index_not_found_failure(index_name).error()}});
      continue;
    }
    auto it = index->documents.find(id);
    docs.push_back(document_body(*index, id, it == index->documents.end() ? nullptr : &it->second, spec));
  }
  // Documents nobody asked for, after the asked ones (a switch of the test).
  if (call.index) {
    const auto extras = _mget_extras.find(*call.index);
    Index* index = find(*call.index);
    // The extras are set per index name and apply only when the path names that index. Ids that
    // the index does not hold are skipped.
    if (extras != _mget_extras.end() && index != nullptr) {
      for (const std::string& id : extras->second) {
        if (auto it = index->documents.find(id); it != index->documents.end()) {
          docs.push_back(document_body(*index, id, &it->second, spec));
        }
      }
    }
  }
  Json answer = Json::object();
  answer["docs"] = std::move(docs);  // each document's source once, not copied again
  return {200, std::move(answer)};
}

// ---- Bulk ----------------------------------------------------------------------------------

Answer Store::bulk(const Call& call) {
  check_refresh(call);
  if (!call.ndjson_terminated) bad_request("The bulk request must be terminated by a newline [\\n]");
  // One parsed action with its settings. An empty id is allowed for index and create, where
  // write() generates one.
  struct Item {
    std::string action;
    std::string index;
    std::optional<std::string> id;
    std::optional<std::int64_t> if_seq_no, if_primary_term;
    std::int64_t retry_on_conflict = 0;
    bool require_alias = false;
    Json document;
  };
  std::vector<Item> items;
  for (std::size_t line = 0; line < call.lines.size(); ++line) {
    const Json& action_line = call.lines[line];
    // Counted from 1 for the messages, and taken before `line` moves on to the document.
    const std::string number = std::to_string(line + 1);
    if (!action_line.is_object() || action_line.size() != 1) {
      bad_request("Malformed action/metadata line [" + number + "], expected START_OBJECT or END_OBJECT");
    }
    Item item;
    item.action = action_line.begin().key();
    if (item.action != "index" && item.action != "create" && item.action != "update" && item.action != "delete") {
      bad_request("Malformed action/metadata line [" + number +
                  "], expected field [create], [delete], [index] or [update] but found [" + item.action + "]");
    }
    const Json& meta = action_line.begin().value();
    if (!meta.is_object()) bad_request("Malformed action/metadata line [" + number + "], expected START_OBJECT");
    for (const auto& [key, value] : meta.items()) {
      if (std::find(std::begin(BULK_META_KEYS), std::end(BULK_META_KEYS), key) == std::end(BULK_META_KEYS)) {
        bad_request("Action/metadata line [" + number + "] contains an unknown parameter [" + key + "]");
      }
    }
    item.index = meta.contains("_index") ? keyword_text(meta["_index"]) : call.index.value_or("");
    if (meta.contains("_id")) item.id = keyword_text(meta["_id"]);
    // Pairs each key with the field it fills, so both get the same type check. Whether the two
    // come together is checked only when the item runs, so a lone one fails that item and not the
    // request.
    for (auto [key, target] : {std::pair{"if_seq_no", &item.if_seq_no}, std::pair{"if_primary_term", &item.if_primary_term}}) {
      if (!meta.contains(key)) continue;
      if (!meta[key].is_number_integer()) {
        bad_request("Action/metadata line [" + number + "]: [" + key + "] must be a number");
      }
      *target = meta[key].get<std::int64_t>();
    }
    // The action line's own value wins over the query parameter, even when it is false.
    item.require_alias = meta.contains("require_alias") ? meta["require_alias"] == true : bool_param(call, "require_alias");
    if (meta.contains("retry_on_conflict") && meta["retry_on_conflict"].is_number_integer()) {
      item.retry_on_conflict = meta["retry_on_conflict"].get<std::int64_t>();
    }
    if (item.index.empty()) fail(400, "action_request_validation_exception", "Validation Failed: 1: index is missing;");
    if ((item.action == "update" || item.action == "delete") && !item.id) {
      fail(400, "action_request_validation_exception", "Validation Failed: 1: id is missing;");
    }
    if (item.action != "delete") {
      // Steps on to the document line, which the outer loop then does not read as an action. An
      // action with nothing after it refuses the whole request.
      if (++line >= call.lines.size()) {
        fail(400, "action_request_validation_exception", "Validation Failed: 1: source is missing;");
      }
      item.document = call.lines[line];
    }
    items.push_back(std::move(item));
  }
  if (items.empty()) fail(400, "action_request_validation_exception", "Validation Failed: 1: no requests added;");

  bool errors = false;
  Json results = Json::array();
  for (const Item& item : items) {
    Json outcome;
    // A failure is kept to its item: earlier items stay applied and later ones still run. Only
    // Failure is caught, so any other exception ends the request.
    try {
      WriteResult result;
      if (item.action == "index" || item.action == "create") {
        Index& index = index_for_write(item.index, item.require_alias);
        result = write(index, item.id, item.document, item.action == "create", item.if_seq_no, item.if_primary_term);
      } else if (item.action == "update") {
        Index& index = index_for_write(item.index, item.require_alias);
        result = update_document(index, *item.id, item.document, item.if_seq_no, item.if_primary_term,
                                 item.retry_on_conflict);
      } else {
        // A delete never creates an index.
        result = delete_document(concrete(item.index), *item.id, item.if_seq_no, item.if_primary_term);
      }
      outcome = std::move(result.body);
      // The answer as a whole is a 200, so each item carries its own status. Deleting an absent
      // document gives 404 here without setting `errors`, because delete_document() returns that
      // result instead of raising it.
      outcome["status"] = result.status;
    } catch (const Failure& failure) {
      errors = true;
      outcome = {{"_index", item.index}, {"_id", item.id ? Json(*item.id) : Json(nullptr)},
                 {"status", failure.status}, {"error", failure.error()}};
    }
    // One entry per item in request order, keyed by its action, so a caller can match results to
    // actions by position.
    results.push_back({{item.action, std::move(outcome)}});
  }
  return {200, {{"errors", errors}, {"took", 1}, {"items", std::move(results)}}};
}

}  // namespace test_support::es
