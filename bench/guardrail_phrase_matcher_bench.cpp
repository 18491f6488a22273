// The memory-input guardrail's phrase check: check_input of a 10,000-word text against 1,000
// banned phrases, beside a plain case-folded substring scan (the text folded once, then one
// find per phrase). BM_PhraseMatcherVsSubstringScan reports the ratio matcher / scan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/event_loop.hpp"
#include "host/text.hpp"
#include "vesk_guardrail/phrase_matcher_engine.hpp"

namespace {

constexpr int TEXT_WORDS = 10'000;
constexpr int PHRASES = 1'000;

// Deterministic pseudo-random words from a 2,000-word vocabulary, so phrase words do occur in
// the text and the matcher has to follow partial matches.
struct Corpus {
  std::vector<std::string> vocabulary;
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;

  Corpus() {
    for (int i = 0; i < 2'000; ++i) vocabulary.push_back("w" + std::to_string(i * 7919 % 10'007) + "x");
  }
  std::size_t next(std::size_t bound) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<std::size_t>(seed % bound);
  }
  const std::string& word() { return vocabulary[next(vocabulary.size())]; }
};

struct Fixture {
  std::vector<std::string> phrases;
  std::string clean_text;
  std::string text_matching_at_end;

  Fixture() {
    Corpus corpus;
    for (int p = 0; p < PHRASES; ++p) {
      std::string phrase;
      const std::size_t words = 3 + corpus.next(5);
      for (std::size_t w = 0; w < words; ++w) phrase += (w ? " " : "") + corpus.word();
      phrases.push_back(phrase);
    }
    for (int w = 0; w < TEXT_WORDS; ++w) {
      clean_text += corpus.word();
      clean_text += (w % 12 == 11) ? ". " : " ";
    }
    // Upper case: the scan and the matcher both have to fold it.
    clean_text = host::upper(clean_text);
    text_matching_at_end = clean_text + host::upper(phrases.back());
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The baseline: fold the text once, then one find per (already folded) phrase.
std::size_t substring_scan(const std::string& text, const std::vector<std::string>& folded_phrases) {
  const std::string folded = host::casefold(text);
  std::size_t first = std::string::npos;
  for (const std::string& phrase : folded_phrases) first = std::min(first, folded.find(phrase));
  return first;
}

std::vector<std::string> folded_phrases() {
  std::vector<std::string> folded;
  for (const std::string& phrase : fixture().phrases) folded.push_back(host::casefold(phrase));
  return folded;
}

const std::string& text_for(const benchmark::State& state) {
  return state.range(0) == 0 ? fixture().clean_text : fixture().text_matching_at_end;
}

void BM_PhraseMatcherCheckInput(benchmark::State& state) {
  vesk_guardrail::PhraseMatcherEngine engine({.banned_phrases = fixture().phrases, .use_spacy = false});
  const std::string& text = text_for(state);
  host::EventLoop loop;
  for (auto _ : state) {
    auto result = loop.run_until_complete(engine.check_input(text));
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(state.range(0) == 0 ? "no match" : "match at the end");
}
BENCHMARK(BM_PhraseMatcherCheckInput)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CaseFoldedSubstringScan(benchmark::State& state) {
  const std::vector<std::string> phrases = folded_phrases();
  const std::string& text = text_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(substring_scan(text, phrases));
  state.SetLabel(state.range(0) == 0 ? "no match" : "match at the end");
}
BENCHMARK(BM_CaseFoldedSubstringScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Both on the same text in each iteration; "ratio" is matcher time / scan time (below 1: the
// matcher is faster).
void BM_PhraseMatcherVsSubstringScan(benchmark::State& state) {
  vesk_guardrail::PhraseMatcherEngine engine({.banned_phrases = fixture().phrases, .use_spacy = false});
  const std::vector<std::string> phrases = folded_phrases();
  const std::string& text = text_for(state);
  host::EventLoop loop;

  // Both must agree on whether the text holds a phrase, or the comparison means nothing.
  const bool matcher_found = !loop.run_until_complete(engine.check_input(text)).is_safe.value_or(false);
  const bool scan_found = substring_scan(text, phrases) != std::string::npos;
  if (matcher_found != scan_found) {
    state.SkipWithError("matcher and scan disagree");
    return;
  }

  using Clock = std::chrono::steady_clock;
  Clock::duration matcher{}, scan{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = loop.run_until_complete(engine.check_input(text));
    const auto t1 = Clock::now();
    std::size_t found = substring_scan(text, phrases);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(found);
    matcher += t1 - t0;
    scan += t2 - t1;
  }
  const double matcher_us = std::chrono::duration<double, std::micro>(matcher).count() / state.iterations();
  const double scan_us = std::chrono::duration<double, std::micro>(scan).count() / state.iterations();
  state.counters["matcher_us"] = matcher_us;
  state.counters["scan_us"] = scan_us;
  state.counters["ratio"] = matcher_us / scan_us;
  state.SetLabel(state.range(0) == 0 ? "no match" : "match at the end");
}
BENCHMARK(BM_PhraseMatcherVsSubstringScan)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
