// What the date parser collects while it reads one date text. The grammar's
// actions fill these fields item by item; the conversion in getdate.cpp then
// turns them into seconds since the epoch. Shared by the grammar, the lexer
// and the conversion only.
#pragma once

#include <cstdint>

namespace kipo {

// Which clock the hour of a time is on.
enum class meridian {
  am = 0,   // 12-hour clock, before noon
  pm = 1,   // 12-hour clock, after noon
  h24 = 2,  // 24-hour clock
};

// Whether the given time is daylight time.
enum class dst_mode {
  on = 0,     // a daylight-time zone was named
  off = 1,    // a standard zone or a numeric offset was given
  maybe = 2,  // the host decides for the date in question
};

// The fields of one parse. get_date resets them before each parse.
struct date_state {
  const char* input = nullptr;             // the text the lexer has not read yet
  std::int64_t date_year = 0;              // as written, or the current full year
  std::int64_t date_month = 0;             // 1-12
  std::int64_t date_day = 0;               // day of the month
  std::int64_t date_hour = 0;              // hour as written, on date_meridian's clock
  std::int64_t date_minutes = 0;           // minutes of the hour
  std::int64_t date_seconds = 0;           // seconds of the minute
  meridian date_meridian = meridian::h24;  // clock of date_hour
  std::int64_t date_timezone = 0;          // zone of the time, minutes west of UTC
  std::int64_t host_timezone = 0;          // the reference's own zone, minutes west
  dst_mode date_dst_mode = dst_mode::maybe;  // daylight time of the given time
  std::int64_t rel_seconds = 0;            // relative offset in seconds
  std::int64_t rel_months = 0;             // relative offset in months
  std::int64_t day_ordinal = 0;            // "next" friday: which of the weekdays
  std::int64_t day_number = 0;             // weekday asked for, 0 = Sunday
  int have_time = 0;                       // times seen
  int have_zone = 0;                       // zones seen
  int have_date = 0;                       // dates seen
  int have_day = 0;                        // weekdays seen
  int have_rel = 0;                        // relative items seen
};

}  // namespace kipo
