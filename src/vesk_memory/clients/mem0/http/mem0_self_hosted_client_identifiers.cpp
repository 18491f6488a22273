// Identifier resolution and request parameters of the self-hosted client.
//
// The server isolates owners by the top-level identifiers of a request, so those must describe
// every row the request may touch. Two readings of a filter tree would break that: taking
// identifiers from metadata leaves (a caller's {"metadata": {"user_id": X}} would then read
// X's memories), and merging the alternatives of an "OR" (a both-scopes tree would be sent as
// the owner of one alternative, or as a mix of both that owns nothing).
#include <algorithm>
#include <utility>

#include "host/env.hpp"
#include "host/errors.hpp"
#include "host/library_cause.hpp"
#include "host/pyjson.hpp"
#include "host/text.hpp"
#include "vesk_memory/clients/mem0/http/mem0_self_hosted_client.hpp"

namespace vesk_memory::clients {

namespace {

using host::Json;

// What a tree says about the owner of the rows it selects.
struct OwnerScan {
  // The identifiers every selected row carries, keyed as found, in order of discovery. Null
  // until one is found (read as an empty mapping): most nodes of a tree name none, and an
  // empty mapping made for each would cost an allocation.
  Json ids;
  // Whether the tree restricts the owner anywhere, even where no single value results (an
  // "OR" of different owners, an operator on an identifier key).
  bool names_owner = false;
};

// Keys are matched in any case. Compared in place: every key of every request's tree comes
// through here, and a lower-cased copy of each cost more than the whole scan besides.
bool owner_key_equals(std::string_view key, std::string_view lowered) {
  return key.size() == lowered.size() &&
         std::equal(key.begin(), key.end(), lowered.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; });
}

bool is_identifier_name(std::string_view key) {
  const auto& keys = AsyncSelfHostedMemoryClient::IDENTIFIER_KEYS;
  return std::any_of(keys.begin(), keys.end(), [key](std::string_view name) { return owner_key_equals(key, name); });
}

// Both parts hold: a later value of one key replaces an earlier one at its place.
void conjoin(OwnerScan& into, OwnerScan&& part) {
  if (part.ids.empty()) {
    // nothing to add
  } else if (into.ids.empty()) {
    into.ids = std::move(part.ids);
  } else {
    for (auto& [key, value] : part.ids.get_ref<Json::object_t&>()) into.ids[key] = std::move(value);
  }
  into.names_owner = into.names_owner || part.names_owner;
}

OwnerScan scan(const Json& obj);

// One of the alternatives holds: only what all of them carry is certain.
OwnerScan disjoin(const Json& alternatives) {
  OwnerScan out;
  bool first = true;
  for (const Json& alternative : alternatives) {
    OwnerScan part = scan(alternative);
    out.names_owner = out.names_owner || part.names_owner;
    if (first) {
      out.ids = std::move(part.ids);
      first = false;
      continue;
    }
    Json shared;
    for (const auto& [key, value] : out.ids.items()) {
      auto other = part.ids.find(key);
      if (other != part.ids.end() && *other == value) shared[key] = value;
    }
    out.ids = std::move(shared);
  }
  return out;
}

OwnerScan scan(const Json& obj) {
  OwnerScan out;
  if (obj.is_array()) {
    for (const Json& item : obj) conjoin(out, scan(item));
    return out;
  }
  if (!obj.is_object()) return out;
  for (const auto& [key, value] : obj.get_ref<const Json::object_t&>()) {
    if (owner_key_equals(key, "and")) {
      conjoin(out, scan(value));
    } else if (owner_key_equals(key, "or")) {
      conjoin(out, value.is_array() ? disjoin(value) : scan(value));
    } else if (is_identifier_name(key)) {
      out.names_owner = true;
      if (value.is_string() && !value.get<std::string>().empty()) out.ids[key] = value;
    }
    // Anything else (metadata leaves, other fields, "NOT" groups) says nothing about the owner.
  }
  return out;
}

OwnerScan owner_of_filters(const Json& maybe_filters, std::optional<Json> (*parse)(const Json&)) {
  if (!host::truthy(maybe_filters)) return {};
  if (maybe_filters.is_object()) return scan(maybe_filters);  // read in place, not copied
  std::optional<Json> data = parse(maybe_filters);
  if (!data) return {};
  return scan(*data);
}

}  // namespace

std::optional<Json> AsyncSelfHostedMemoryClient::_parse_filters(const Json& maybe_filters) {
  if (maybe_filters.is_object()) return maybe_filters;
  if (!maybe_filters.is_string()) return std::nullopt;
  try {
    return host::json_loads(maybe_filters.get<std::string>());
  } catch (const host::Exception&) {
    // Unreadable filters name nobody; identifiers then come from the options or the default.
    return std::nullopt;
  }
}

void AsyncSelfHostedMemoryClient::_ensure_identifiers(Json& container, const Json& kwargs) const {
  for (std::string_view key : IDENTIFIER_KEYS) {
    const Json& value = _option(kwargs, key);
    if (host::truthy(value) && !container.contains(key)) container[std::string(key)] = value;
  }

  const OwnerScan owner = owner_of_filters(_option(kwargs, "filters"), &_parse_filters);
  for (const auto& [key, value] : owner.ids.items())
    if (!container.contains(key)) container[key] = value;

  // The default user stands in only for a request that names no owner at all: a tree that
  // names one (even one no single identifier can express) is never widened to another user.
  const bool has_identifier =
      std::any_of(IDENTIFIER_KEYS.begin(), IDENTIFIER_KEYS.end(),
                  [&](std::string_view key) { return container.contains(key); });
  if (!has_identifier && !owner.names_owner && host::is_set(_default_user_id))
    container["user_id"] = *_default_user_id;
}

std::vector<Json> AsyncSelfHostedMemoryClient::_split_by_owner(const Json& maybe_filters) {
  if (!host::truthy(maybe_filters)) return {};
  // A mapping is read in place; only a text is decoded into a tree of its own.
  std::optional<Json> decoded;
  const Json* data = &maybe_filters;
  if (!maybe_filters.is_object()) {
    decoded = _parse_filters(maybe_filters);
    if (!decoded) return {};
    data = &*decoded;
  }
  if (!data->is_object() || data->size() != 1) return {};
  // NOTE: not a structured binding over items(): that binds to a temporary iteration proxy.
  const std::string root_key = data->begin().key();
  const Json& root_value = data->begin().value();
  if (!root_value.is_array()) return {};

  // Where the "OR" stands: the root itself, or the first "OR" clause of a root "AND".
  const std::string root = host::lower(root_key);
  const Json* alternatives = nullptr;
  std::size_t position = 0;
  if (root == "or") {
    alternatives = &root_value;
  } else if (root == "and") {
    for (; position < root_value.size(); ++position) {
      const Json& clause = root_value[position];
      if (clause.is_object() && clause.size() == 1 && host::lower(clause.begin().key()) == "or" &&
          clause.begin()->is_array()) {
        alternatives = &*clause.begin();
        break;
      }
    }
  }
  if (alternatives == nullptr || alternatives->size() < 2) return {};

  // One request is enough when the alternatives share an owner, and impossible to split when
  // one of them names none.
  if (!disjoin(*alternatives).ids.empty()) return {};
  for (const Json& alternative : *alternatives)
    if (scan(alternative).ids.empty()) return {};

  std::vector<Json> parts;
  for (const Json& alternative : *alternatives) {
    if (root == "or") {
      // Each part keeps the shape of a tree: a group at its root.
      const bool group = alternative.is_object() && alternative.size() == 1 &&
                         (host::lower(alternative.begin().key()) == "and" ||
                          host::lower(alternative.begin().key()) == "or");
      parts.push_back(group ? alternative : Json{{"AND", Json::array({alternative})}});
      continue;
    }
    Json clauses = root_value;
    clauses[position] = alternative;
    parts.push_back(Json{{root_key, std::move(clauses)}});
  }
  return parts;
}

void AsyncSelfHostedMemoryClient::_process_scopes(Json& container, const Json& kwargs) const {
  const Json& scopes = _option(kwargs, "scopes");
  if (!host::truthy(scopes)) return;
  container["scopes"] = scopes.is_array() || scopes.is_string() ? scopes : Json(host::py_str(scopes));
}

void AsyncSelfHostedMemoryClient::_extract_common_params(
    Json& container, std::initializer_list<std::string_view> param_keys, const Json& kwargs) const {
  for (std::string_view key : param_keys)
    if (const Json& value = _option(kwargs, key); !value.is_null()) container[std::string(key)] = value;
}

void AsyncSelfHostedMemoryClient::_validate_identifiers_present(
    const Json& container, std::string_view error_message) const {
  const bool present = std::any_of(IDENTIFIER_KEYS.begin(), IDENTIFIER_KEYS.end(),
                                   [&](std::string_view key) { return container.contains(key); });
  if (!present) throw host::in_own_words(host::ValueError(std::string(error_message)));
}

}  // namespace vesk_memory::clients
