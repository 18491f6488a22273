#include "vesk_guardrail/phrase_matcher_engine.hpp"

#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "host/errors.hpp"
#include "host/text.hpp"
#include "vesk_guardrail/detail/icu_data.hpp"
#include "vesk_guardrail/detail/text_fold.hpp"
#include "vesk_guardrail/detail/word_tokens.hpp"

namespace vesk_guardrail {

namespace {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

constexpr uint32_t UNKNOWN_WORD = std::numeric_limits<uint32_t>::max();
constexpr uint32_t NO_PHRASE = 0;  // phrase numbers start at 1

}  // namespace

// The phrases as a trie over word ids: a text is scanned once, and each start position walks
// only as deep as the text keeps matching some phrase.
struct PhraseMatcherEngine::Index {
  std::size_t phrase_count = 0;
  // Every word of every phrase, folded, to its id.
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> word_ids;
  // (node << 32 | word id) -> child node; node 0 is the root.
  std::unordered_map<uint64_t, uint32_t> edges;
  // Per node: the lowest phrase number ending there, or NO_PHRASE.
  std::vector<uint32_t> phrase_at{NO_PHRASE};
  // Phrases without a word: (number, folded and trimmed text).
  std::vector<std::pair<uint32_t, std::string>> substring_phrases;

  static uint64_t edge_key(uint32_t node, uint32_t word) { return (uint64_t{node} << 32) | word; }

  void add(uint32_t number, const std::string& phrase) {
    const std::string folded = detail::fold_text(phrase);
    std::string trimmed = host::py_strip(folded);
    // A blank phrase would match every text that has a space in it.
    if (trimmed.empty()) throw host::ValueError("banned phrase " + std::to_string(number) + " is blank");
    const std::vector<std::string_view> words = detail::word_tokens(folded);
    if (words.empty()) {
      substring_phrases.emplace_back(number, std::move(trimmed));
      return;
    }
    uint32_t node = 0;
    for (std::string_view word : words) {
      const uint32_t id = word_ids.try_emplace(std::string(word), static_cast<uint32_t>(word_ids.size()))
                              .first->second;
      auto [edge, added] = edges.try_emplace(edge_key(node, id), static_cast<uint32_t>(phrase_at.size()));
      if (added) phrase_at.push_back(NO_PHRASE);
      node = edge->second;
    }
    // A repeated word sequence ("a, b" and "a b") keeps the first number.
    if (phrase_at[node] == NO_PHRASE) phrase_at[node] = number;
  }

  // The earliest word-phrase match in `folded`: (byte offset, number), or number NO_PHRASE.
  std::pair<std::size_t, uint32_t> first_word_match(std::string_view folded) const {
    if (edges.empty()) return {std::string_view::npos, NO_PHRASE};
    const std::vector<std::string_view> words = detail::word_tokens(folded);
    std::vector<uint32_t> ids;
    ids.reserve(words.size());
    for (std::string_view word : words) {
      auto found = word_ids.find(word);
      ids.push_back(found == word_ids.end() ? UNKNOWN_WORD : found->second);
    }
    for (std::size_t start = 0; start < ids.size(); ++start) {
      uint32_t node = 0;
      uint32_t number = NO_PHRASE;
      for (std::size_t i = start; i < ids.size() && ids[i] != UNKNOWN_WORD; ++i) {
        auto edge = edges.find(edge_key(node, ids[i]));
        if (edge == edges.end()) break;
        node = edge->second;
        const uint32_t ending = phrase_at[node];
        if (ending != NO_PHRASE && (number == NO_PHRASE || ending < number)) number = ending;
      }
      if (number != NO_PHRASE) return {static_cast<std::size_t>(words[start].data() - folded.data()), number};
    }
    return {std::string_view::npos, NO_PHRASE};
  }

  // The number of the earliest phrase in `folded`, words or substrings, or nothing.
  std::optional<std::size_t> first_match(std::string_view folded) const {
    auto [offset, number] = first_word_match(folded);
    for (const auto& [candidate, phrase] : substring_phrases) {
      // Only a match starting no later than the best one so far can win.
      const std::size_t limit = offset == std::string_view::npos ? folded.size() : offset + phrase.size();
      const std::size_t found = folded.substr(0, limit).find(phrase);
      if (found == std::string_view::npos) continue;
      if (number == NO_PHRASE || found < offset || (found == offset && candidate < number)) {
        offset = found;
        number = candidate;
      }
    }
    if (number == NO_PHRASE) return std::nullopt;
    return number;
  }
};

PhraseMatcherEngine::PhraseMatcherEngine(Options options) {
  if (options.use_spacy) import_model_provisioner()->load(options.model_name);

  // Before any phrase is folded: the engine is built on one thread and used on others.
  detail::load_icu_data();
  auto index = std::make_unique<Index>();
  index->phrase_count = options.banned_phrases.size();
  uint32_t number = 0;
  for (const std::string& phrase : options.banned_phrases) index->add(++number, phrase);
  _index = std::move(index);
}

PhraseMatcherEngine::~PhraseMatcherEngine() = default;

std::size_t PhraseMatcherEngine::phrase_count() const noexcept { return _index->phrase_count; }

std::optional<std::size_t> PhraseMatcherEngine::find_first_match(std::string_view text) const {
  if (std::optional<std::size_t> number = _index->first_match(detail::fold_text(text))) return number;
  // An invisible character reads as a word boundary above; standing inside a word
  // ("sa\u200By") it would split that word, so the text is read once more with it deleted.
  if (!detail::has_separating_invisibles(text)) return std::nullopt;
  return _index->first_match(detail::fold_text(text, detail::Invisibles::vanish));
}

host::Task<GuardrailCheckResult> PhraseMatcherEngine::check_input(std::string text) {
  // The reason names the phrase by number only: it ends up in log lines, which must not carry
  // any of the checked content.
  if (std::optional<std::size_t> number = find_first_match(text))
    co_return GuardrailCheckResult{.is_safe = false, .reason = "matched banned phrase " + std::to_string(*number)};
  co_return GuardrailCheckResult{.is_safe = true, .reason = std::nullopt};
}

}  // namespace vesk_guardrail
