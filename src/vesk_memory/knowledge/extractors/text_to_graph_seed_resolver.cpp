#include "vesk_memory/knowledge/extractors/text_to_graph_seed_resolver.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "host/errors.hpp"
#include "host/hash.hpp"
#include "host/text.hpp"
#include "vesk_inference/message.hpp"
#include "vesk_memory/knowledge/constants.hpp"
#include "vesk_memory/knowledge/stores/graph_storage_rules.hpp"

namespace vesk_memory::knowledge {
namespace {

constexpr std::string_view DEFAULT_RESOLVER_USER_ID = "__knowledge_seed_resolver_user__";
constexpr std::string_view DEFAULT_RESOLVER_AGENT_ID = "__knowledge_seed_resolver_agent__";
constexpr double QUERY_MATCH_SCORE_BONUS = 10.0;
constexpr double MULTI_WORD_SEED_SCORE_BONUS = 3.0;
constexpr double TYPE_DIVERSITY_SCORE_BONUS = 1.0;
// The 32 printable ASCII characters that are neither letters, digits nor the space.
constexpr std::string_view ASCII_PUNCTUATION = R"(!"#$%&'()*+,-./:;<=>?@[\]^_`{|}~)";

const std::set<std::string, std::less<>>& builtin_generic_seed_values() {
  static const std::set<std::string, std::less<>> values = {
      "agent",     "assistant", "connection", "entity",       "graph", "headquarter",
      "headquarters", "knowledge", "location", "memory",    "node",  "organization",
      "path",      "person",    "query",      "relationship", "thing", "unknown"};
  return values;
}

std::string _normalize_seed_text(std::string_view value) {
  const std::string trimmed = host::py_strip(host::py_strip(value), ASCII_PUNCTUATION);
  std::string joined;
  for (const auto& word : host::py_split(trimmed)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

bool _is_generic_seed_value(std::string_view seed_text, std::string_view seed_type,
                            const std::set<std::string, std::less<>>& generic_seed_values) {
  const std::string folded = host::casefold(seed_text);
  if (folded.empty() || generic_seed_values.contains(folded)) return true;
  // A node type is always text here, so there is no "type absent" case to keep.
  return folded == host::casefold(seed_type);
}

double _score_seed(std::string_view query, std::string_view seed_text, std::string_view seed_type) {
  const std::string folded_query = host::casefold(query);
  const std::string folded_seed = host::casefold(seed_text);
  double score = static_cast<double>(host::code_point_length(seed_text));
  if (folded_query.find(folded_seed) != std::string::npos) score += QUERY_MATCH_SCORE_BONUS;
  if (host::py_split(seed_text).size() > 1) score += MULTI_WORD_SEED_SCORE_BONUS;
  if (folded_seed != host::casefold(seed_type)) score += TYPE_DIVERSITY_SCORE_BONUS;
  return score;
}

host::Json _build_seed_node_properties(const std::string& seed_text,
                                       const std::optional<std::string>& user_id,
                                       const std::optional<host::Json>& metadata) {
  host::Json properties = {{std::string(KG_NODE_NAME_METADATA_KEY), seed_text},
                           {std::string(KG_GRAPH_NAMESPACE_METADATA_KEY), KG_DEFAULT_GRAPH_NAMESPACE}};
  if (user_id && !user_id->empty()) properties[std::string(KG_USER_ID_METADATA_KEY)] = *user_id;
  // Seeds find nodes by the app id exactly as the graph client stores it.
  if (auto app_id = metadata ? graph_storage::resolve_app_id(*metadata) : std::nullopt) {
    properties[std::string(KG_APP_ID_METADATA_KEY)] = *app_id;
  }
  return properties;
}

std::set<std::string, std::less<>> _build_generic_seed_values(
    const std::optional<std::set<std::string>>& custom) {
  std::set<std::string, std::less<>> values = builtin_generic_seed_values();
  if (!custom) return values;
  for (const auto& value : *custom) {
    std::string normalized = _normalize_seed_text(value);
    if (!normalized.empty()) values.insert(host::casefold(normalized));
  }
  return values;
}

std::string non_empty_or(const std::optional<std::string>& value, std::string_view fallback) {
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

TextToGraphKnowledgeSeedResolver::TextToGraphKnowledgeSeedResolver(Options options) {
  if (!options.extractor) throw host::ValueError("extractor must be provided");
  if (options.default_top_k < 1) throw host::ValueError("default_top_k must be at least 1");
  _extractor = std::move(options.extractor);
  _default_top_k = options.default_top_k;
  _generic_seed_values = _build_generic_seed_values(options.generic_seed_values);
}

host::Task<std::vector<KnowledgeSeed>> TextToGraphKnowledgeSeedResolver::resolve(ResolveArgs args) {
  const std::string query = host::py_strip(args.query);
  if (query.empty()) co_return std::vector<KnowledgeSeed>{};
  const int top_k = std::max(1, args.top_k != 0 ? args.top_k : _default_top_k);

  const ExtractedGraphPayload payload = co_await _extractor->extract(
      {.messages = {vesk_inference::Message::user(query)},
       .user_id = non_empty_or(args.user_id, DEFAULT_RESOLVER_USER_ID),
       .agent_id = non_empty_or(args.agent_id, DEFAULT_RESOLVER_AGENT_ID),
       .metadata = args.metadata,
       .source_id = _build_source_id(query)});

  std::vector<std::pair<double, KnowledgeSeed>> ranked;
  std::set<std::string, std::less<>> seen;
  for (const auto& node : payload.nodes) {
    std::string text = _normalize_seed_text(node.id);
    if (_is_generic_seed_value(text, node.type, _generic_seed_values)) continue;
    if (!seen.insert(host::casefold(text)).second) continue;  // the first form wins
    const double score = _score_seed(query, text, node.type);
    KnowledgeSeed seed{.node_properties = _build_seed_node_properties(text, args.user_id, args.metadata),
                       .seed_text = std::move(text),
                       .source = "text_to_graph"};
    ranked.emplace_back(score, std::move(seed));
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<KnowledgeSeed> seeds;
  for (auto& [score, seed] : ranked) {
    if (static_cast<int>(seeds.size()) == top_k) break;
    seeds.push_back(std::move(seed));
  }
  co_return seeds;
}

std::string TextToGraphKnowledgeSeedResolver::_build_source_id(std::string_view query) {
  return "kg-query:" + host::sha256_hex(query).substr(0, 12);
}

}  // namespace vesk_memory::knowledge
