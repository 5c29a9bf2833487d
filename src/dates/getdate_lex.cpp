// The lexer of date texts and its fixed word tables: numbers, words looked up
// as months, weekdays, zones, units and relative words, comments in
// parentheses, and punctuation handed to the grammar as itself.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "getdate.tab.h"

namespace kipo {

namespace {

// One row of a word table: the token a word gives and the token's value.
struct table_word {
  std::string_view name;
  int kind;
  std::int64_t value;
};

// Months and weekdays; abbreviations of three letters match a row by its
// first three letters.
constexpr table_word month_day_table[] = {
    {"january", MONTH, 1},     {"february", MONTH, 2},   {"march", MONTH, 3},
    {"april", MONTH, 4},       {"may", MONTH, 5},        {"june", MONTH, 6},
    {"july", MONTH, 7},        {"august", MONTH, 8},     {"september", MONTH, 9},
    {"sept", MONTH, 9},        {"october", MONTH, 10},   {"november", MONTH, 11},
    {"december", MONTH, 12},   {"sunday", WEEKDAY, 0},   {"monday", WEEKDAY, 1},
    {"tuesday", WEEKDAY, 2},   {"tues", WEEKDAY, 2},     {"wednesday", WEEKDAY, 3},
    {"wednes", WEEKDAY, 3},    {"thursday", WEEKDAY, 4}, {"thur", WEEKDAY, 4},
    {"thurs", WEEKDAY, 4},     {"friday", WEEKDAY, 5},   {"saturday", WEEKDAY, 6},
};

// Zones in minutes west of UTC, at standard time; DST_ZONE rows name the
// daylight time of the zone, whose clock runs an hour ahead of that.
constexpr table_word zone_table[] = {
    {"gmt", ZONE, 0},        {"ut", ZONE, 0},         {"utc", ZONE, 0},
    {"wet", ZONE, 0},        {"bst", DST_ZONE, 0},    {"wat", ZONE, 60},
    {"at", ZONE, 120},       {"nft", ZONE, 210},      {"nst", ZONE, 210},
    {"ndt", DST_ZONE, 210},  {"ast", ZONE, 240},      {"adt", DST_ZONE, 240},
    {"est", ZONE, 300},      {"edt", DST_ZONE, 300},  {"cst", ZONE, 360},
    {"cdt", DST_ZONE, 360},  {"mst", ZONE, 420},      {"mdt", DST_ZONE, 420},
    {"pst", ZONE, 480},      {"pdt", DST_ZONE, 480},  {"yst", ZONE, 540},
    {"ydt", DST_ZONE, 540},  {"hst", ZONE, 600},      {"hdt", DST_ZONE, 600},
    {"cat", ZONE, 600},      {"ahst", ZONE, 600},     {"nt", ZONE, 660},
    {"idlw", ZONE, 720},     {"cet", ZONE, -60},      {"met", ZONE, -60},
    {"mewt", ZONE, -60},     {"mest", DST_ZONE, -60}, {"swt", ZONE, -60},
    {"sst", DST_ZONE, -60},  {"fwt", ZONE, -60},      {"fst", DST_ZONE, -60},
    {"eet", ZONE, -120},     {"bt", ZONE, -180},      {"it", ZONE, -210},
    {"ist", ZONE, -330},     {"wast", ZONE, -420},    {"wadt", DST_ZONE, -420},
    {"jt", ZONE, -450},      {"cct", ZONE, -480},     {"jst", ZONE, -540},
    {"cast", ZONE, -570},    {"cadt", DST_ZONE, -570}, {"east", ZONE, -600},
    {"eadt", DST_ZONE, -600}, {"gst", ZONE, -600},    {"nzt", ZONE, -720},
    {"nzst", ZONE, -720},    {"nzdt", DST_ZONE, -720}, {"idle", ZONE, -720},
};

// Units of relative offsets: months, minutes or seconds per unit.
constexpr table_word unit_table[] = {
    {"year", MONTH_UNIT, 12},         {"month", MONTH_UNIT, 1},
    {"fortnight", MINUTE_UNIT, 20160}, {"week", MINUTE_UNIT, 10080},
    {"day", MINUTE_UNIT, 1440},       {"hour", MINUTE_UNIT, 60},
    {"minute", MINUTE_UNIT, 1},       {"min", MINUTE_UNIT, 1},
    {"second", SECOND_UNIT, 1},       {"sec", SECOND_UNIT, 1},
};

// Relative words and ordinals. "next" is 2 because "first" already means the
// coming one; "second" is the unit, never an ordinal.
constexpr table_word other_table[] = {
    {"tomorrow", MINUTE_UNIT, 1440}, {"yesterday", MINUTE_UNIT, -1440},
    {"today", MINUTE_UNIT, 0},       {"now", MINUTE_UNIT, 0},
    {"last", UNSIGNED_NUMBER, -1},   {"this", MINUTE_UNIT, 0},
    {"next", UNSIGNED_NUMBER, 2},    {"first", UNSIGNED_NUMBER, 1},
    {"third", UNSIGNED_NUMBER, 3},   {"fourth", UNSIGNED_NUMBER, 4},
    {"fifth", UNSIGNED_NUMBER, 5},   {"sixth", UNSIGNED_NUMBER, 6},
    {"seventh", UNSIGNED_NUMBER, 7}, {"eighth", UNSIGNED_NUMBER, 8},
    {"ninth", UNSIGNED_NUMBER, 9},   {"tenth", UNSIGNED_NUMBER, 10},
    {"eleventh", UNSIGNED_NUMBER, 11}, {"twelfth", UNSIGNED_NUMBER, 12},
    {"ago", AGO, 0},
};

// Military zones, one letter each, in minutes west as the mail standards
// of their day wrote them; "j" is the observer's local time and has no row.
constexpr table_word military_table[] = {
    {"a", ZONE, 60},   {"b", ZONE, 120},  {"c", ZONE, 180},  {"d", ZONE, 240},
    {"e", ZONE, 300},  {"f", ZONE, 360},  {"g", ZONE, 420},  {"h", ZONE, 480},
    {"i", ZONE, 540},  {"k", ZONE, 600},  {"l", ZONE, 660},  {"m", ZONE, 720},
    {"n", ZONE, -60},  {"o", ZONE, -120}, {"p", ZONE, -180}, {"q", ZONE, -240},
    {"r", ZONE, -300}, {"s", ZONE, -360}, {"t", ZONE, -420}, {"u", ZONE, -480},
    {"v", ZONE, -540}, {"w", ZONE, -600}, {"x", ZONE, -660}, {"y", ZONE, -720},
    {"z", ZONE, 0},
};

// Words longer than this are cut; no table word comes near it.
constexpr std::size_t max_word = 19;

// The character classes of the C locale, whatever locale the host runs in.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The row named exactly word, or null.
const table_word* find_exact(std::span<const table_word> table, std::string_view word) {
  for (const auto& row : table)
    if (row.name == word)
      return &row;
  return nullptr;
}

// The month or weekday row of word: an abbreviation by its first three
// letters, any other word by its whole name.
const table_word* find_month_day(std::string_view word, bool abbreviation) {
  if (!abbreviation)
    return find_exact(month_day_table, word);
  for (const auto& row : month_day_table)
    if (row.name.substr(0, 3) == word)
      return &row;
  return nullptr;
}

// Units, also in the plural: "hours", "days", "mins".
const table_word* find_unit(std::string_view word) {
  if (const auto* row = find_exact(unit_table, word))
    return row;
  if (word.ends_with('s'))
    return find_exact(unit_table, word.substr(0, word.size() - 1));
  return nullptr;
}

// Hands a table row to the parser.
int give(const table_word& row, GETDATE_YYSTYPE* value) {
  value->number = row.value;
  return row.kind;
}

// Which token a word is; first match wins, in the order below.
int lookup_word(std::string word, GETDATE_YYSTYPE* value) {
  for (auto& c : word)
    c = to_lower(c);
  if (word == "am" || word == "a.m.") {
    value->clock = meridian::am;
    return MERIDIAN;
  }
  if (word == "pm" || word == "p.m.") {
    value->clock = meridian::pm;
    return MERIDIAN;
  }
  // "Wed." is an abbreviation as much as "wed"; the dot goes for every
  // lookup after this one too.
  bool abbreviation = word.size() == 3;
  if (word.size() == 4 && word[3] == '.') {
    abbreviation = true;
    word.pop_back();
  }
  const table_word* row = find_month_day(word, abbreviation);
  if (!row)
    row = find_exact(zone_table, word);
  if (!row)
    row = find_unit(word);
  if (!row)
    row = find_exact(other_table, word);
  if (!row && word.size() == 1)
    row = find_exact(military_table, word);
  if (!row && word.find('.') != std::string::npos) {
    // Zones written with dots between the letters, as "e.s.t.".
    std::erase(word, '.');
    row = find_exact(zone_table, word);
  }
  if (!row)
    return UNKNOWN_WORD;
  return give(*row, value);
}

// A number, with or without a sign, at state.input. A number that does not
// fit 32 bits denotes nothing a date can hold, so it is a word no rule takes.
int lex_number(GETDATE_YYSTYPE* value, date_state& state) {
  const char* p = state.input;
  const bool negative = *p == '-';
  const bool sign = negative || *p == '+';
  if (sign)
    ++p;
  const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + negative;
  std::int64_t magnitude = 0;
  bool too_large = false;
  for (; is_digit(*p); ++p) {
    magnitude = magnitude * 10 + (*p - '0');
    if (magnitude > limit) {
      too_large = true;
      magnitude = limit;
    }
  }
  state.input = p;
  if (too_large)
    return UNKNOWN_WORD;
  value->number = negative ? -magnitude : magnitude;
  return sign ? SIGNED_NUMBER : UNSIGNED_NUMBER;
}

// A word of letters and dots at state.input, cut to max_word characters.
int lex_word(GETDATE_YYSTYPE* value, date_state& state) {
  std::string word;
  const char* p = state.input;
  for (; is_letter(*p) || *p == '.'; ++p)
    if (word.size() < max_word)
      word.push_back(*p);
  state.input = p;
  return lookup_word(std::move(word), value);
}

// Skips a comment from its "(" to the matching ")", nested ones included. An
// open comment runs to the end of the text, and input then stays on the NUL.
void skip_comment(date_state& state) {
  int depth = 0;
  for (const char* p = state.input; *p; ++p) {
    if (*p == '(')
      ++depth;
    else if (*p == ')' && --depth == 0) {
      state.input = p + 1;
      return;
    }
  }
  while (*state.input)
    ++state.input;
}

}  // namespace

int getdate_yylex(GETDATE_YYSTYPE* value, date_state& state) {
  for (;;) {
    while (is_space(*state.input))
      ++state.input;
    const char c = *state.input;
    if (c == '+' || c == '-') {
      // A sign that no digit follows stands for nothing.
      if (!is_digit(state.input[1])) {
        ++state.input;
        continue;
      }
      return lex_number(value, state);
    }
    if (is_digit(c))
      return lex_number(value, state);
    if (is_letter(c))
      return lex_word(value, state);
    if (c == '(') {
      skip_comment(state);
      continue;
    }
    // The end of the text is the end token; never read past it.
    if (c == 0)
      return 0;
    ++state.input;
    return static_cast<unsigned char>(c);
  }
}

void getdate_yyerror(date_state&, const char*) {}

}  // namespace kipo
