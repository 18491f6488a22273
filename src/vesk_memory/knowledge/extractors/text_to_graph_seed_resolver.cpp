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

bool is_ascii_punctuation(char c) { return c != '\0' && ASCII_PUNCTUATION.find(c) != std::string_view::npos; }

// Trims whitespace, then ASCII punctuation, from both ends, and joins the words with one space.
std::string _normalize_seed_text(std::string_view value) {
  std::string_view text = host::py_strip_view(value);
  while (!text.empty() && is_ascii_punctuation(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_punctuation(text.back())) text.remove_suffix(1);
  std::string joined;
  joined.reserve(text.size());
  bool after_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (host::is_py_whitespace(host::next_code_point(text, pos))) {
      after_space = true;
      continue;
    }
    if (after_space && !joined.empty()) joined += ' ';
    after_space = false;
    joined.append(text, start, pos - start);
  }
  return joined;
}

// Takes the case-folded seed text and type.
bool _is_generic_seed_value(std::string_view folded_seed, std::string_view folded_type,
                            const std::set<std::string, std::less<>>& generic_seed_values) {
  if (folded_seed.empty() || generic_seed_values.contains(folded_seed)) return true;
  // A node type is always text here, so there is no "type absent" case to keep.
  return folded_seed == folded_type;
}

// Takes the normalised seed text and the case-folded query, seed text and type.
double _score_seed(std::string_view folded_query, std::string_view seed_text, std::string_view folded_seed,
                   std::string_view folded_type) {
  double score = static_cast<double>(host::code_point_length(seed_text));
  if (folded_query.find(folded_seed) != std::string_view::npos) score += QUERY_MATCH_SCORE_BONUS;
  // A normalised text's words are joined by single spaces.
  if (seed_text.find(' ') != std::string_view::npos) score += MULTI_WORD_SEED_SCORE_BONUS;
  if (folded_seed != folded_type) score += TYPE_DIVERSITY_SCORE_BONUS;
  return score;
}

// `app_id` is resolve_app_id's value for the caller's metadata.
host::Json _build_seed_node_properties(const std::string& seed_text,
                                       const std::optional<std::string>& user_id,
                                       const std::optional<std::string>& app_id) {
  // Entry by entry: a braced list would build each pair as a list of its own first.
  host::Json properties = host::Json::object();
  properties.get_ref<host::Json::object_t&>().reserve(4);
  properties.emplace(KG_NODE_NAME_METADATA_KEY, seed_text);
  properties.emplace(KG_GRAPH_NAMESPACE_METADATA_KEY, KG_DEFAULT_GRAPH_NAMESPACE);
  if (user_id && !user_id->empty()) properties.emplace(KG_USER_ID_METADATA_KEY, *user_id);
  if (app_id) properties.emplace(KG_APP_ID_METADATA_KEY, *app_id);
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

  // Seeds find nodes by the app id exactly as the graph client stores it. Read before the
  // metadata goes to the extractor.
  const std::optional<std::string> app_id =
      args.metadata ? graph_storage::resolve_app_id(*args.metadata) : std::nullopt;
  // Built in place: a braced list of messages would copy the one message.
  std::vector<vesk_inference::Message> messages;
  messages.push_back(vesk_inference::Message::user(query));
  const ExtractedGraphPayload payload = co_await _extractor->extract(
      {.messages = std::move(messages),
       .user_id = non_empty_or(args.user_id, DEFAULT_RESOLVER_USER_ID),
       .agent_id = non_empty_or(args.agent_id, DEFAULT_RESOLVER_AGENT_ID),
       .metadata = std::move(args.metadata),
       .source_id = _build_source_id(query)});

  const std::string folded_query = host::casefold(query);
  std::vector<std::pair<double, KnowledgeSeed>> ranked;
  std::set<std::string, std::less<>> seen;
  for (const auto& node : payload.nodes) {
    std::string text = _normalize_seed_text(node.id);
    std::string folded = host::casefold(text);
    const std::string folded_type = host::casefold(node.type);
    if (_is_generic_seed_value(folded, folded_type, _generic_seed_values)) continue;
    const double score = _score_seed(folded_query, text, folded, folded_type);
    if (!seen.insert(std::move(folded)).second) continue;  // the first form wins
    KnowledgeSeed seed{.node_properties = _build_seed_node_properties(text, args.user_id, app_id),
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
