// Extended headers that other archivers write: a header of type 'x' whose
// data are records for the member that follows, or of type 'g' whose
// records hold for every later member. Each record is "LENGTH KEY=VALUE\n",
// LENGTH the decimal count of the record's bytes, itself and the newline
// included. The keys taken are path, linkpath, size, mtime, uid, gid, uname
// and gname; they stand above what the member's own header says. Other keys
// are passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kipo {

// What extended records say of a member; a value is present only where a
// record gave it.
struct extended_values {
  std::optional<std::string> path;      // the member's name
  std::optional<std::string> linkpath;  // the link's target
  std::optional<std::string> uname;     // owner name
  std::optional<std::string> gname;     // group name
  std::optional<std::int64_t> size;     // bytes of the member's data
  std::optional<std::int64_t> uid;      // owner id
  std::optional<std::int64_t> gid;      // group id
  std::optional<timespec> mtime;        // modification time, with its fraction
  bool size_unreadable = false;         // a size record that holds no size
};

// Where parse_extended_records stopped.
struct extended_parse {
  bool ok = true;          // every record was well formed
  std::size_t bad_at = 0;  // else: the offset of the first malformed record
};

// Applies the records of text, in order, to values: a record of a key taken
// sets it (an empty value removes it again), a size that is no number sets
// size_unreadable, a uid, gid or time that is no number is passed over (the
// header's own value stands). A record is malformed when its length is no
// decimal number followed by a space, when it runs past the end of text or
// does not end in a newline, when it holds no "=", or when its value holds a
// NUL (no name may be cut short by one). Parsing stops at the first
// malformed record, values then holding what the records before it set.
// NUL bytes after the last record are padding.
extended_parse parse_extended_records(std::string_view text, extended_values& values);

// A non-negative decimal number of at least one digit and nothing else that
// fits 63 bits; empty otherwise.
std::optional<std::int64_t> parse_decimal(std::string_view text);

// A time: an optional "-", decimal seconds, and optionally "." and decimal
// fractions of a second (digits past the ninth are dropped). Empty when the
// text holds anything else or the seconds do not fit 63 bits.
std::optional<timespec> parse_time(std::string_view text);

// Takes the data of an extended header of type 'x' or 'g' whose header was
// named name: 'x' values hold for the next member, 'g' values for every
// later member (until another 'g' header or an 'x' one says otherwise). A
// malformed record is reported with the header's name, counted in errors,
// and none of the header's values are used; a 'g' header whose size is no
// size counts as malformed too (it would damage every later member).
void take_extended_header(char type, std::string_view text, std::string_view name);

// The values for the member whose header follows: the global values with
// the 'x' values over them. The 'x' values are used up.
extended_values extended_for_member();

// Forgets the 'x' values taken: what followed them was no member.
void drop_member_extended();

// Forgets every value taken (unit tests, a new archive).
void extended_reset_for_tests();

}  // namespace kipo
