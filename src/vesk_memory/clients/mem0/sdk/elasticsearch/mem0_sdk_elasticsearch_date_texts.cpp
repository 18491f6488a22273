#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_date_texts.hpp"

#include <cctype>
#include <optional>
#include <vector>

#include "host/errors.hpp"
#include "vesk_memory/clients/mem0/sdk/elasticsearch/mem0_sdk_elasticsearch_config.hpp"

namespace vesk_memory::clients::es_detail {

using host::Json;

namespace {

// Texts under 10 characters (a filter date-time has at least 10), and longer ones whose fifth
// character could follow four digits of a number ("1700000000000", "2024.5", "1234e+20").
// A filter date-time has "-" there.
constexpr std::string_view NUMBER_FIFTH_CHARACTERS = "0123456789.eE+";

std::vector<std::string> number_text_patterns() {
  std::vector<std::string> patterns;
  for (std::size_t length = 1; length < 10; ++length) patterns.emplace_back(length, '?');
  for (char c : NUMBER_FIFTH_CHARACTERS) patterns.push_back("????" + std::string(1, c) + "*");
  return patterns;
}

// The texts of the filter date-time's length and shape that the field reads and the filters
// do not: year 0000, a "," fraction, an hour without minutes ("yyyy-MM-ddTHH", with or without
// a zone), an offset without its colon ("+0100", "-05"). No filter date-time holds a ",", has
// a character other than ":" after its hour, or ends in a sign and two or four digits.
std::vector<std::string> long_date_text_patterns() {
  const std::string hour_only(13, '?');
  return {"0000-*", "*,*", hour_only, hour_only + "Z", hour_only + "+*", hour_only + "-*",
          "*T*+??", "*T*+????", "*T*-??", "*T*-????"};
}

Json any_wildcard(const std::string& path, const std::vector<std::string>& patterns) {
  Json should = Json::array();
  for (const std::string& pattern : patterns) should.push_back({{"wildcard", {{path, {{"value", pattern}}}}}});
  return {{"bool", {{"should", std::move(should)}, {"minimum_should_match", 1}}}};
}

// Reads "yyyy[-MM[-dd[THH[:mm[:ss[.f]]][zone]]]]" as strict_date_optional_time does.
class StrictDateReader {
 public:
  explicit StrictDateReader(std::string_view text) : _text(text) {}

  bool reads() {
    const auto year = digits(4);
    if (!year) return false;
    if (literal('-')) {
      const auto month = digits(2);
      if (!month || *month < 1 || *month > 12) return false;
      if (literal('-')) {
        const auto day = digits(2);
        if (!day || *day < 1 || *day > days_in_month(*year, *month)) return false;
        if (literal('T') && !time()) return false;
      }
    }
    return _at == _text.size();
  }

 private:
  bool time() {
    const auto hour = digits(2);
    if (!hour || *hour > 23) return false;
    if (literal(':')) {
      const auto minute = digits(2);
      if (!minute || *minute > 59) return false;
      if (literal(':')) {
        const auto second = digits(2);
        if (!second || *second > 59) return false;
        if (literal('.') || literal(',')) {
          std::size_t count = 0;
          while (_at < _text.size() && std::isdigit(static_cast<unsigned char>(_text[_at]))) ++_at, ++count;
          if (count < 1 || count > 9) return false;
        }
      }
    }
    if (literal('Z') || _at == _text.size()) return true;
    if (!literal('+') && !literal('-')) return false;
    const auto hours = digits(2);
    if (!hours || *hours > 18) return false;
    if (_at == _text.size()) return true;
    literal(':');
    const auto minutes = digits(2);
    return minutes && *minutes <= 59 && (*hours < 18 || *minutes == 0);
  }

  std::optional<int> digits(std::size_t count) {
    int value = 0;
    for (std::size_t i = 0; i < count; ++i, ++_at) {
      if (_at >= _text.size() || !std::isdigit(static_cast<unsigned char>(_text[_at]))) return std::nullopt;
      value = value * 10 + (_text[_at] - '0');
    }
    return value;
  }

  bool literal(char c) {
    if (_at >= _text.size() || _text[_at] != c) return false;
    ++_at;
    return true;
  }

  static int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
  }

  std::string_view _text;
  std::size_t _at = 0;
};

// Milliseconds as epoch_millis may read them: digits, a sign before, a fraction after.
bool is_milliseconds_text(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "0" : text.substr(point + 1);
  const auto digits_only = [](std::string_view part) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  return digits_only(whole) && digits_only(fraction);
}

}  // namespace

Json dates_compared_as_texts(const std::string& text_path) {
  std::vector<std::string> patterns = number_text_patterns();
  for (std::string& pattern : long_date_text_patterns()) patterns.push_back(std::move(pattern));
  return any_wildcard(text_path, patterns);
}

Json texts_of_numbers(const std::string& text_path) { return any_wildcard(text_path, number_text_patterns()); }

bool could_be_number_text(std::string_view text) {
  return text.size() < 10 || NUMBER_FIFTH_CHARACTERS.find(text[4]) != std::string_view::npos;
}

bool date_field_reads(const Json& value) {
  // Lists within lists are read as one flat list; walked without recursion, however deep.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json& one = *pending.back();
    pending.pop_back();
    if (one.is_array()) {
      for (const Json& item : one) pending.push_back(&item);
    } else if (one.is_string()) {
      const std::string& text = one.get_ref<const std::string&>();
      if (!StrictDateReader(text).reads() && !is_milliseconds_text(text)) return false;
    } else if (!one.is_null() && !one.is_number()) {
      return false;
    }
  }
  return true;
}

void require_readable_dates(const Json& payload, const std::string& memory_id) {
  if (!payload.is_object()) return;
  static const Json mapped = DEFAULT_METADATA_MAPPING_PROPERTIES();
  for (const auto& [key, definition] : mapped.items()) {
    if (definition.value("type", std::string()) != "date") continue;
    const auto value = payload.find(key);
    if (value == payload.end() || date_field_reads(*value)) continue;
    throw host::ValueError("Elasticsearch cannot store memory '" + memory_id + "': metadata key '" + key +
                           "' holds a value its date field does not read (" + std::string(ES_DATE_FORMAT) +
                           "), which Elasticsearch refuses");
  }
}

}  // namespace vesk_memory::clients::es_detail
