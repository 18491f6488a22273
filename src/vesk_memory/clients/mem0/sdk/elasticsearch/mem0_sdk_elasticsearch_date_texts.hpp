// Internal to ElasticsearchDB (mem0_sdk_elasticsearch.hpp): the values of the keys the index maps
// as dates ("created_at", "updated_at", "retrieved_at"): which ones the date field reads at all,
// and what the text of a value (held in the field's keyword sub-field) tells about how the
// filters compare it. Do not include elsewhere.
//
//   es_detail::require_readable_dates(payload, id);   // before a write is sent
//   Json odd = es_detail::dates_compared_as_texts("metadata.created_at.text");
//   bool number = es_detail::could_be_number_text("2024");
//
// A date field reads a value by its format ("strict_date_optional_time||epoch_millis"): a year,
// a year and month, an hour without minutes, a "," fraction, an offset without its colon, and a
// number or a text of digits all read as instants there. The filters read a text as an instant
// only in the filter date-time form (mem0::filter_instant_millis) and compare every other text
// by its bytes, and a number only with numbers. The keyword sub-field holds a number's text as
// it holds a text, so "2024" and 2024 are one term to it.
#pragma once

#include <string>
#include <string_view>

#include "host/json.hpp"

namespace vesk_memory::clients::es_detail {

// A clause finding the documents that hold, under the date field whose keyword sub-field is
// `text_path`, a value the field reads as an instant and the filters compare otherwise: a text
// in another form than a filter date-time, or a number.
host::Json dates_compared_as_texts(const std::string& text_path);

// A clause finding the documents whose values under `text_path` include one whose text could be
// a number's (a JSON number's value is held there as its text); it finds texts such as "2024"
// too, which no query can tell from the number.
host::Json texts_of_numbers(const std::string& text_path);

// Whether `text` could be the text a keyword field holds for a number a date field reads: the
// texts texts_of_numbers() finds.
bool could_be_number_text(std::string_view text);

// Whether a date field of format "strict_date_optional_time||epoch_millis" reads `value`: a text
// "yyyy", "yyyy-MM" or "yyyy-MM-dd" (4, 2 and 2 digits), the last optionally followed by "T",
// "HH", ":mm", ":ss" and a fraction of 1 to 9 digits after "." or ",", then "Z" or an offset
// "+HH", "+HHmm" or "+HH:mm" (at most 18 hours); a text of milliseconds (digits, with a sign or a
// fraction); a number; null; or a list of those (lists within it too). Objects, booleans and other texts fail the
// document. Where the reading is in doubt, the value is taken as read: the cluster decides.
bool date_field_reads(const host::Json& value);

// Raises host::ValueError "Elasticsearch cannot store memory '<id>': metadata key '<key>' ..."
// when `payload` holds, under a key the index maps as a date, a value the field does not read
// (date_field_reads), which Elasticsearch refuses with the whole document.
void require_readable_dates(const host::Json& payload, const std::string& memory_id);

}  // namespace vesk_memory::clients::es_detail
