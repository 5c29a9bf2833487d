// Extended headers ('x' and 'g'): their records parsed into the values of a
// member, the global values kept from one member to the next, and the
// numbers and times of the records. An archive is outside input: a record
// that is not what its length says is never guessed at, and a header with
// one is not used at all, so that no member gets half of what was meant for
// it.
#include "archive/extended.h"

#include <utility>

#include "core/port.h"
#include "core/tar.h"

namespace kipo {

namespace {

extended_values global_values;  // from the 'g' headers read so far
bool have_global = false;       // some 'g' header set a value of global_values
extended_values member_values;  // from the 'x' headers since the last member

constexpr long nanoseconds_per_second = 1000000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The digits of text from at on as a number; at is left after them. Empty
// when there is no digit or the number does not fit.
std::optional<std::int64_t> take_digits(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  std::int64_t value = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, text[at] - '0', &value))
      return std::nullopt;
  }
  if (at == start) return std::nullopt;
  return value;
}

void set_text(std::optional<std::string>& field, std::string_view value) {
  if (value.empty())
    field.reset();
  else
    field = std::string(value);
}

void set_number(std::optional<std::int64_t>& field, std::string_view value) {
  if (value.empty()) {
    field.reset();
  } else if (const auto number = parse_decimal(value)) {
    field = number;
  }
}

// One record's key and value applied to values.
void apply_record(std::string_view key, std::string_view value, extended_values& values) {
  if (key == "path") {
    set_text(values.path, value);
  } else if (key == "linkpath") {
    set_text(values.linkpath, value);
  } else if (key == "uname") {
    set_text(values.uname, value);
  } else if (key == "gname") {
    set_text(values.gname, value);
  } else if (key == "uid") {
    set_number(values.uid, value);
  } else if (key == "gid") {
    set_number(values.gid, value);
  } else if (key == "size") {
    values.size = parse_decimal(value);
    values.size_unreadable = !value.empty() && !values.size;
  } else if (key == "mtime") {
    if (value.empty())
      values.mtime.reset();
    else if (const auto time = parse_time(value))
      values.mtime = time;
  }
}

// Parses the record at the start of rest: its length, key and value.
// False when it is malformed.
bool split_record(std::string_view rest, std::size_t& length, std::string_view& key,
                  std::string_view& value) {
  std::size_t at = 0;
  const auto declared = take_digits(rest, at);
  if (!declared || at >= rest.size() || rest[at] != ' ') return false;
  // The length counts its own digits, the space and the newline at least.
  if (*declared < static_cast<std::int64_t>(at + 2) ||
      *declared > static_cast<std::int64_t>(rest.size()))
    return false;
  length = static_cast<std::size_t>(*declared);
  if (rest[length - 1] != '\n') return false;
  const std::string_view body = rest.substr(at + 1, length - at - 2);
  const std::size_t equals = body.find('=');
  if (equals == std::string_view::npos) return false;
  key = body.substr(0, equals);
  value = body.substr(equals + 1);
  return value.find('\0') == std::string_view::npos;
}

}  // namespace

extended_parse parse_extended_records(std::string_view text, extended_values& values) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::string_view rest = text.substr(at);
    if (rest.find_first_not_of('\0') == std::string_view::npos) break;
    std::size_t length = 0;
    std::string_view key;
    std::string_view value;
    if (!split_record(rest, length, key, value)) return extended_parse{false, at};
    apply_record(key, value, values);
    at += length;
  }
  return extended_parse{};
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::size_t at = 0;
  const auto value = take_digits(text, at);
  if (at != text.size()) return std::nullopt;
  return value;
}

std::optional<timespec> parse_time(std::string_view text) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  const auto seconds = take_digits(text, at);
  if (!seconds) return std::nullopt;
  long fraction = 0;
  if (at < text.size() && text[at] == '.') {
    long scale = nanoseconds_per_second;
    for (++at; at < text.size() && is_digit(text[at]); ++at) {
      scale /= 10;
      fraction += (text[at] - '0') * scale;
    }
  }
  if (at != text.size()) return std::nullopt;
  timespec time{};
  time.tv_sec = static_cast<time_t>(negative ? -*seconds : *seconds);
  time.tv_nsec = fraction;
  // 1.25 seconds before 1970 is 2 seconds before it and 0.75 after that.
  if (negative && fraction > 0) {
    time.tv_sec -= 1;
    time.tv_nsec = nanoseconds_per_second - fraction;
  }
  return time;
}

void take_extended_header(char type, std::string_view text, std::string_view name) {
  const bool global = type == 'g';
  // The records apply to a copy, which replaces the values only when every
  // record was well formed.
  extended_values values = global ? global_values : member_values;
  extended_parse parsed = parse_extended_records(text, values);
  if (parsed.ok && global && values.size_unreadable) parsed = extended_parse{false, 0};
  if (!parsed.ok) {
    msg("extended header %s: malformed record at byte %lld; the header is not used",
        std::string(name).c_str(), static_cast<long long>(parsed.bad_at));
    ++errors;
    return;
  }
  if (global) have_global = true;
  (global ? global_values : member_values) = std::move(values);
}

extended_values extended_for_member() {
  // Most archives have no global values: the member's own serve whole.
  if (!have_global) return std::exchange(member_values, extended_values{});
  extended_values values = global_values;
  // A size that cannot be read belongs to the member, not to the archive.
  values.size_unreadable = member_values.size_unreadable;
  auto over = [](auto& field, auto& own) {
    if (own) field = std::move(own);
  };
  over(values.path, member_values.path);
  over(values.linkpath, member_values.linkpath);
  over(values.uname, member_values.uname);
  over(values.gname, member_values.gname);
  over(values.size, member_values.size);
  over(values.uid, member_values.uid);
  over(values.gid, member_values.gid);
  over(values.mtime, member_values.mtime);
  member_values = extended_values{};
  return values;
}

void drop_member_extended() { member_values = extended_values{}; }

void extended_reset_for_tests() {
  global_values = extended_values{};
  have_global = false;
  member_values = extended_values{};
}

}  // namespace kipo
