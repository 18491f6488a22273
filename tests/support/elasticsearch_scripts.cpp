/*
 * Carries out two known update scripts in C++ on a stored document's JSON. run_update_script
 * compares the request's script text with the two constants and hands the params and the source to
 * the matching function, which edits the source in place. Both functions settle which of two times
 * under metadata[params.key] survives by turning them into UTC instants with zoned_instant, but
 * they differ on ties and unreadable times. Every refusal is a 400, raised through script_failure
 * or bad_request.
 */
#include "support/elasticsearch_scripts.hpp"

#include <optional>
#include <string>

#include "host/time.hpp"
#include "support/elasticsearch_values.hpp"

namespace test_support::es {

using host::Json;

// stamp_retrieved_at carries out this text's effect. The text is also the lookup key, compared
// character by character, so even a changed space makes the script unknown; a change in meaning
// has to be made in both places.
const std::string_view RETRIEVED_AT_SCRIPT =
    "if (ctx._source.metadata == null) { ctx._source.metadata = new HashMap(); } if "
    "(!ctx._source.metadata.containsKey(params.key) || ctx._source.metadata[params.key] == null) { "
    "ctx._source.metadata[params.key] = params.value; } else { try { def existing = "
    "ZonedDateTime.parse(ctx._source.metadata[params.key].toString()).toInstant(); def incoming = "
    "ZonedDateTime.parse(params.value).toInstant(); if (!existing.isAfter(incoming)) { "
    "ctx._source.metadata[params.key] = params.value; } } catch (Exception ignored) { "
    "ctx._source.metadata[params.key] = params.value; } }";

// update_metadata carries out this text's effect, under the same exact-match rule.
const std::string_view METADATA_UPDATE_SCRIPT =
    "if (params.has_vector) { ctx._source.vector = params.vector; } if (params.has_payload) { def "
    "stored_retrieved_at = null; if (ctx._source.metadata != null && "
    "ctx._source.metadata.containsKey(params.key)) { stored_retrieved_at = ctx._source.metadata[params.key]; } "
    "ctx._source.metadata = new HashMap(params.payload); if (params.companions != null) { "
    "ctx._source.putAll(params.companions); } if (stored_retrieved_at != null) { if "
    "(!ctx._source.metadata.containsKey(params.key) || ctx._source.metadata[params.key] == null) { "
    "ctx._source.metadata[params.key] = stored_retrieved_at; } else { try { def existing = "
    "ZonedDateTime.parse(stored_retrieved_at.toString()).toInstant(); def incoming = "
    "ZonedDateTime.parse(ctx._source.metadata[params.key].toString()).toInstant(); if "
    "(existing.isAfter(incoming)) { ctx._source.metadata[params.key] = stored_retrieved_at; } } catch "
    "(Exception ignored) { ctx._source.metadata[params.key] = stored_retrieved_at; } } } }";

namespace {

[[noreturn]] void script_failure(const std::string& reason) { fail(400, "script_exception", reason); }

// Java's ZonedDateTime.parse on a value's text: "yyyy-MM-ddTHH:mm[:ss[.f]]" followed by "Z"
// or an offset "+HH:MM[:SS]"; nothing when it does not parse.
std::optional<host::UtcTime> zoned_instant(const Json& value) {
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return std::nullopt;  // a number's toString() is no date-time
  }
  // The shortest accepted form, such as "2024-05-01T10:00Z", has 17 characters. The size check
  // comes first, so the fixed positions after it can be read.
  if (text.size() < 17 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') {
    return std::nullopt;
  }
  if (text.back() != 'Z') {
    const auto sign = text.find_last_of("+-");
    // The zone sign can stand no earlier than index 16, right after "HH:mm". In
    // "2024-05-01T10:00:00" the last '-' is at index 7, part of the date, so a time without a zone
    // is refused here.
    if (sign == std::string::npos || sign < 16) return std::nullopt;
    const std::string offset = text.substr(sign + 1);
    if (offset.size() != 5 && offset.size() != 8) return std::nullopt;
    if (offset[2] != ':') return std::nullopt;
  }
  const auto parsed = host::parse_iso8601(text);
  if (!parsed || !parsed->aware() || parsed->date_only) return std::nullopt;
  return parsed->to_utc();
}

// Returns null both for an absent name and for params that are not an object, so callers test the
// value alone. The static null keeps the returned reference valid after the call.
const Json& param(const Json& params, const char* name) {
  static const Json NONE;
  if (!params.is_object() || !params.contains(name)) return NONE;
  return params[name];
}

std::string key_param(const Json& params) {
  const Json& key = param(params, "key");
  if (!key.is_string()) script_failure("runtime error: params.key must be a string");
  return key.get<std::string>();
}

// The incoming value wins unless both times parse and the stored one is strictly later. Stored
// 10:00Z against incoming 11:00+02:00, which is 09:00Z, keeps the stored value; equal instants
// take the incoming text.
void stamp_retrieved_at(const Json& params, Json& source) {
  const std::string key = key_param(params);
  const Json& value = param(params, "value");
  if (!source.contains("metadata") || source["metadata"].is_null()) source["metadata"] = Json::object();
  Json& metadata = source["metadata"];
  if (!metadata.is_object()) script_failure("runtime error: metadata is not a map");
  if (!metadata.contains(key) || metadata[key].is_null()) {
    metadata[key] = value;
    return;
  }
  const auto existing = zoned_instant(metadata[key]);
  const auto incoming = zoned_instant(value);
  if (!existing || !incoming || !(*existing > *incoming)) metadata[key] = value;
}

// The vector and the metadata are independent: without has_payload the metadata stays untouched
// and params.key is not even required.
void update_metadata(const Json& params, Json& source) {
  if (param(params, "has_vector") == true) source["vector"] = param(params, "vector");
  if (param(params, "has_payload") != true) return;
  const std::string key = key_param(params);
  // A copy, taken before the payload replaces the whole metadata object and the old value with it.
  Json stored;
  if (source.contains("metadata") && !source["metadata"].is_null()) {
    if (!source["metadata"].is_object()) script_failure("runtime error: metadata is not a map");
    if (source["metadata"].contains(key)) stored = source["metadata"][key];
  }
  const Json& payload = param(params, "payload");
  if (!payload.is_object()) script_failure("runtime error: params.payload is not a map");
  source["metadata"] = payload;
  const Json& companions = param(params, "companions");
  if (companions.is_object()) {
    for (const auto& [field, value] : companions.items()) source[field] = value;
  } else if (!companions.is_null()) {
    script_failure("runtime error: params.companions is not a map");
  }
  if (stored.is_null()) return;
  // Looked up after the companions are written, because a companion named "metadata" would replace
  // the payload.
  Json& metadata = source["metadata"];
  if (!metadata.contains(key) || metadata[key].is_null()) {
    metadata[key] = stored;
    return;
  }
  const auto existing = zoned_instant(stored);
  const auto incoming = zoned_instant(metadata[key]);
  // Here the stored value wins when either time is unreadable, the reverse of stamp_retrieved_at.
  // On equal instants the payload's own text stays.
  if (!existing || !incoming || *existing > *incoming) metadata[key] = stored;
}

}  // namespace

void run_update_script(const Json& script, Json& source) {
  if (!script.is_object() || !script.contains("source") || !script["source"].is_string()) {
    script_failure("the stand-in runs inline scripts only ({\"source\": ...})");
  }
  // An absent "lang" counts as painless.
  if (script.contains("lang") && script["lang"] != "painless") {
    bad_request("script_lang not supported [" + keyword_text(script["lang"]) + "]");
  }
  const std::string& text = script["source"].get_ref<const std::string&>();
  const Json params = script.value("params", Json::object());
  if (text == RETRIEVED_AT_SCRIPT) {
    stamp_retrieved_at(params, source);
  } else if (text == METADATA_UPDATE_SCRIPT) {
    update_metadata(params, source);
  } else {
    script_failure("compile error: the stand-in does not know this script");
  }
}

}  // namespace test_support::es
