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
// when the text cannot be parsed or names an impossible date. now is the
// reference time, or null for the host clock. A valid result of -1 is 0.
std::int64_t get_date(const char* text, const timeb* now);

}  // namespace kipo
