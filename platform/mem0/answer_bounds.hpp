// The bounds a memory service's answers and listings are read within, on the hosted and the
// self-hosted roads alike, so no service (broken or hostile) can hold the host's memory or
// keep a caller waiting for ever.
//
//   http::RequestOptions options{.max_response_bytes = mem0::MAX_ANSWER_BYTES};
//   mem0::check_answer_rows(response.text);          // before the answer is decoded
//
//   mem0::ListingWalk walk("get_all");
//   for (long long page = 1;; ++page) {
//     walk.next_page();                               // raises past MAX_LISTING_PAGES
//     ... read the page ...
//     walk.add_rows(rows.size());                     // raises past MAX_LISTING_ROWS
//   }
//
// Every refusal is a host::ValueError whose message names the bound: the memory clients
// already treat one as a failed read, and a walk that stops with it leaves its caller nothing
// to act on (a delete whose targets were not all read deletes none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mem0 {

// The most bytes one answer is read to: far above an honest listing page or search answer
// (MAX_ANSWER_ROWS rows of over 3 KB each), far below what would strain the host. A longer
// body ends the request with the HTTP layer's ProtocolError while it is read.
inline constexpr std::uint64_t MAX_ANSWER_BYTES = 32ull * 1024 * 1024;

// The most rows one answer (a list of rows, or a mapping whose "results" is one) may hold.
inline constexpr std::size_t MAX_ANSWER_ROWS = 10'000;

// The most messages, and bytes of message text, one add sends to a memory service, so that
// the service's answer (a row per memory it made, each echoing its text) fits the caps above
// and no stored row is ever reported as a failed add. With inference off the service stores
// each message as at most one memory: at most MAX_ADD_MESSAGES rows, a tenth of
// MAX_ANSWER_ROWS, whose texts take at most 6 bytes of answer per byte of message text (a
// control character written as a six-character escape), 24 MiB, with room left for each
// row's id and keys.
// With inference on the service's model writes the memories; the room left allows ten a
// message on average, far more than one model answer holds.
inline constexpr std::size_t MAX_ADD_MESSAGES = 1'000;
inline constexpr std::uint64_t MAX_ADD_TEXT_BYTES = 4ull * 1024 * 1024;
// The answer bytes one row may take beside its text at the limits above.
inline constexpr std::uint64_t ADD_ROW_ROOM = 4 * 1024;
static_assert(MAX_ADD_MESSAGES * 10 <= MAX_ANSWER_ROWS);
static_assert(6 * MAX_ADD_TEXT_BYTES + MAX_ADD_MESSAGES * ADD_ROW_ROOM <= MAX_ANSWER_BYTES);

// The most pages and rows one walk over a listing reads (a scope enumerated for a delete or an
// update, a provider's whole listing). A service whose listing never ends, or that adds a row
// to every page, is cut there instead of being read for ever.
inline constexpr long long MAX_LISTING_PAGES = 1'000;
inline constexpr std::size_t MAX_LISTING_ROWS = 50'000;

// Raises host::ValueError "The memory service answered more than <MAX_ANSWER_ROWS> rows"
// when `text` holds more rows than MAX_ANSWER_ROWS. Counts without decoding; a text of any
// other shape (or not JSON) is left to its reader.
void check_answer_rows(std::string_view text);

// The pages and rows one walk over a listing has read, refused past the caps above.
class ListingWalk {
 public:
  // `listing` names the listing in the messages, e.g. "get_all".
  explicit ListingWalk(std::string_view listing) : _listing(listing) {}

  // Before asking for another page: raises host::ValueError "<listing> walk stopped after
  // <MAX_LISTING_PAGES> pages (MAX_LISTING_PAGES) without reaching the end of the listing"
  // when the walk has read that many.
  void next_page();
  // After a page of `rows` rows: raises host::ValueError "<listing> walk stopped after <n>
  // rows, past MAX_LISTING_ROWS (<cap>)" once the walk has read more than the cap.
  void add_rows(std::size_t rows);

  long long pages() const noexcept { return _pages; }
  std::size_t rows() const noexcept { return _rows; }

 private:
  std::string _listing;
  long long _pages = 0;
  std::size_t _rows = 0;
};

}  // namespace mem0
