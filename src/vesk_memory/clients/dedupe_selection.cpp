#include "vesk_memory/clients/dedupe_selection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "host/hash.hpp"
#include "host/text.hpp"

namespace vesk_memory::clients {

namespace dedupe_keys {

std::pair<std::size_t, bool> KeySlots::try_emplace(std::string_view key, std::size_t slot) {
  if (_table.empty()) {
    if (_expected <= LISTED_LIMIT) {
      for (auto& [listed, its_slot] : _listed) {
        if (listed != key) continue;
        if (its_slot != FORGOTTEN) return {its_slot, false};
        its_slot = slot;
        return {slot, true};
      }
      if (_listed.size() < LISTED_LIMIT) {
        _listed.emplace_back(key, slot);
        return {slot, true};
      }
    }
    // Sized for every key expected at once: a table grown a doubling at a time zeroes and
    // fills each smaller one on the way.
    _listed.reserve(std::max(_expected, 2 * LISTED_LIMIT));
    _grow(std::bit_ceil(2 * std::max(_expected, 2 * LISTED_LIMIT) + 1));
  }
  if (2 * (_listed.size() + 1) > _table.size()) _grow(2 * _table.size());
  const auto [place, inserted] = _place(key, _listed.size());
  if (!inserted) {
    std::size_t& its_slot = _listed[place].second;
    if (its_slot != FORGOTTEN) return {its_slot, false};
    its_slot = slot;
    return {slot, true};
  }
  _listed.emplace_back(key, slot);
  return {slot, true};
}

void KeySlots::renumber(const std::vector<std::size_t>& new_slot) {
  // A forgotten key keeps its place in the list and the table, so finding it again costs no
  // rehash; only its slot says it is gone.
  for (auto& [key, slot] : _listed)
    if (slot != FORGOTTEN) slot = new_slot[slot];
}

std::pair<std::size_t, bool> KeySlots::_place(std::string_view key, std::size_t place) {
  const std::size_t mask = _table.size() - 1;
  for (std::size_t at = std::hash<std::string_view>{}(key) & mask;; at = (at + 1) & mask) {
    std::size_t& entry = _table[at];
    if (entry == EMPTY) {
      entry = place + 1;
      return {place, true};
    }
    if (_listed[entry - 1].first == key) return {entry - 1, false};
  }
}

void KeySlots::_grow(std::size_t size) {
  _table.assign(size, EMPTY);
  for (std::size_t place = 0; place < _listed.size(); ++place) _place(_listed[place].first, place);
}

}  // namespace dedupe_keys

namespace {

// A missing score ranks as 0.0, and so does -0.0.
double rank_of(const std::optional<double>& score) { return score && *score != 0.0 ? *score : 0.0; }

// A rank as a number that sorts ascending in result order: highest score least, NaN greatest
// (below every number, so the order stays a strict weak one). One integer compares faster than
// a double with its NaN cases.
std::uint64_t sort_key(double rank) {
  if (std::isnan(rank)) return std::numeric_limits<std::uint64_t>::max();
  const auto bits = std::bit_cast<std::uint64_t>(rank);
  // Ascending doubles as ascending integers (negatives reversed), then reversed.
  const std::uint64_t ascending = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  return ~ascending;
}

}  // namespace

DedupeSelection::DedupeSelection(std::size_t expected_rows) : _slot_of_id(expected_rows) {
  _added.reserve(expected_rows);
  _kept.reserve(expected_rows);
  _marked.reserve(expected_rows);
}

void DedupeSelection::add(std::string_view id, const std::string* content, std::optional<double> score, bool marked) {
  const std::size_t position = _added.size();
  dedupe_keys::KeySlots* slots = &_slot_of_id;
  std::string_view key = id;
  if (key.empty()) {
    if (content == nullptr || content->empty()) {
      // Neither id nor content: a key of its own.
      _added.push_back({score, sort_key(rank_of(score)), _kept.size()});
      _kept.push_back(position);
      _marked.push_back(marked ? 1 : 0);
      return;
    }
    // Whitespace-only content is non-empty here and hashes as the empty text.
    key = _content_keys.emplace_back(host::sha1_hex(host::lower(host::py_strip(*content))));
    slots = &_slot_of_content;
  }
  const auto [slot, inserted] = slots->try_emplace(key, _kept.size());
  _added.push_back({score, sort_key(rank_of(score)), slot});
  if (inserted) {
    _kept.push_back(position);
    _marked.push_back(marked ? 1 : 0);
    return;
  }
  if (marked) _marked[slot] = 1;
  const std::optional<double>& held = _added[_kept[slot]].score;
  // NaN compares false both ways, so a NaN row neither replaces nor is replaced.
  if (score && held && *score > *held) _kept[slot] = position;
}

void DedupeSelection::cut(std::size_t limit) {
  std::vector<std::size_t> kept = order(limit);
  // The kept rows' keys become slots 0.. in their order; the rest are forgotten.
  std::vector<std::size_t> new_slot(_marked.size(), dedupe_keys::KeySlots::FORGOTTEN);
  std::vector<char> marked(kept.size());
  for (std::size_t slot = 0; slot < kept.size(); ++slot) {
    Added& row = _added[kept[slot]];
    new_slot[row.slot] = slot;
    marked[slot] = _marked[row.slot];
    row.slot = slot;
  }
  _slot_of_id.renumber(new_slot);
  _slot_of_content.renumber(new_slot);
  _marked = std::move(marked);
  _kept = std::move(kept);
}

std::vector<std::size_t> DedupeSelection::order(std::size_t limit) {
  std::vector<std::size_t> kept = std::move(_kept);
  // Rows mostly arrive ranked already (a store's order, a listing without scores), or as two
  // ranked runs (a ranked list merged with another): the ranked start is kept as it is, the
  // rest sorted, then the two merged.
  const auto ranked_end = std::is_sorted_until(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return _added[a].sort_key < _added[b].sort_key;
  });
  const auto ranked = static_cast<std::size_t>(ranked_end - kept.begin());
  if (ranked == kept.size()) {
    kept.resize(std::min(kept.size(), limit));
    return kept;
  }
  // The rest by (rank, place) as one number, the place in the low half: the place breaks ties,
  // which keeps the order a stable sort gives, and one integer compares faster than a pair.
  // Only as many as the limit can take are put in order.
  using Ranked = unsigned __int128;
  const auto key_of = [](Ranked ranked) { return static_cast<std::uint64_t>(ranked >> 64); };
  const auto place_of = [](Ranked ranked) { return static_cast<std::size_t>(static_cast<std::uint64_t>(ranked)); };
  std::vector<Ranked> rest;
  rest.reserve(kept.size() - ranked);
  for (std::size_t place = ranked; place < kept.size(); ++place)
    rest.push_back(Ranked{_added[kept[place]].sort_key} << 64 | place);
  const std::size_t wanted = std::min(rest.size(), limit);
  if (wanted < rest.size()) {
    std::nth_element(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(wanted), rest.end());
    rest.resize(wanted);
  }
  std::sort(rest.begin(), rest.end());
  // The merge takes the ranked start's row on a tie: it came first.
  const std::size_t total = std::min(kept.size(), limit);
  std::vector<std::size_t> merged;
  merged.reserve(total);
  std::size_t from_ranked = 0;
  std::size_t from_rest = 0;
  while (merged.size() < total) {
    const bool take_rest = from_ranked == ranked ||
                           (from_rest < rest.size() &&
                            key_of(rest[from_rest]) < _added[kept[from_ranked]].sort_key);
    merged.push_back(take_rest ? kept[place_of(rest[from_rest++])] : kept[from_ranked++]);
  }
  return merged;
}

}  // namespace vesk_memory::clients
