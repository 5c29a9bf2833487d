// The free-form date parser of the newer-than options.
#pragma once

#include <cstdint>

namespace kipo {

// A reference time for get_date.
struct timeb {
  std::int64_t time = 0;      // seconds since the epoch
  int millitm = 0;            // milliseconds
  int timezone = 0;           // minutes west of UTC
  int dstflag = 0;            // daylight time in effect
};

// The time that text denotes, in seconds since 1970-01-01 00:00 UTC, or -1
// when the text cannot be parsed or names an impossible date (a year outside
// 1970-2099 among them; two-digit years 00-69 are 2000-2069, 70-99 are
// 1970-1999). now is the reference time, its zone the standard one of the
// host's local time, or null for the host clock. Nothing is written on a
// failure. A valid result of -1 is returned as 0.
std::int64_t get_date(const char* text, const timeb* now);

}  // namespace kipo
