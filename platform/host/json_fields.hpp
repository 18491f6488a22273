// Checked reads of JSON that came from outside (a service's answer): every read states what it
// expects, and an answer holding something else raises the library's own error instead of an
// nlohmann exception or assertion.
//
//   const Json& body = host::require_object(answer, "Elasticsearch search answer");
//   const Json& hits = host::require_array(host::json_member(
//       host::require_object(host::json_member(body, "hits", "Elasticsearch search answer"),
//                            "Elasticsearch search answer['hits']"),
//       "hits", "Elasticsearch search answer['hits']"), "Elasticsearch search hits");
//   std::string id = host::json_field<std::string>(hit, "_id", "Elasticsearch search hit");
//
// `what` names the value read, for the error texts only; it is read when a check fails, never
// copied otherwise. The errors, with their exact texts:
//   KeyError    "<what> has no '<key>'"                          a required key is missing
//   TypeError   "<what> must be <kind>, not <python type>"       a value of another kind
//                (a key's value is named "<what>['<key>']"; null is "NoneType")
//   ValueError  "<what> is out of range: <number>"               an integer that does not fit
// NOTE: kinds are strict: true is not a number, 1.5 is not an integer, "3" is not a number.
// An integer read as double is accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.hpp"

namespace host {

// `value` when it is a mapping; TypeError otherwise.
const Json& require_object(const Json& value, std::string_view what);
// `value` when it is a list; TypeError otherwise.
const Json& require_array(const Json& value, std::string_view what);
// The same checks on an answer the caller owns, so that it can move values out of it.
Json& require_object(Json& value, std::string_view what);
Json& require_array(Json& value, std::string_view what);

// The value under `key` of the mapping `object`, of any kind (null included). TypeError when
// `object` is not a mapping, KeyError when it has no `key`.
const Json& json_member(const Json& object, std::string_view key, std::string_view what);
Json& json_member(Json& object, std::string_view key, std::string_view what);
// The value under `key`, or null (the pointer) when the mapping has no such key. TypeError when
// `object` is not a mapping.
const Json* json_find(const Json& object, std::string_view key, std::string_view what);

// `value` as T, one of: std::string (text), bool, std::int64_t or int (an integer that fits),
// double (any number); others do not link. TypeError for another kind, ValueError for an
// integer that does not fit.
template <class T>
T json_as(const Json& value, std::string_view what);

// json_as<T> of the value under `key` (json_member's errors first).
template <class T>
T json_field(const Json& object, std::string_view key, std::string_view what);

// As json_field, but nothing when the key is missing or its value is null.
template <class T>
std::optional<T> json_optional_field(const Json& object, std::string_view key, std::string_view what);

}  // namespace host
