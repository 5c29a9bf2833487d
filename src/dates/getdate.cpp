// The date parser's conversion: from the fields one parse has collected to
// seconds since the epoch. The host's calendar supplies today's date, local
// midnight and daylight time; moves by months and by weekdays keep the local
// clock time when they cross a change of daylight time, moves by seconds,
// days and weeks do not.
#include "dates/getdate.h"

#include <ctime>
#include <optional>

#include "dates/getdate_state.h"
#include "getdate.tab.h"

namespace kipo {

namespace {

constexpr std::int64_t secs_per_hour = 3600;
constexpr std::int64_t secs_per_day = 86400;
constexpr std::int64_t first_year = 1970;  // the epoch's year
constexpr std::int64_t last_year = 2099;   // the last year a date may name

// The host's local broken-down time of t, or nullopt when t lies beyond what
// the host's calendar can express (times far away through huge offsets).
std::optional<std::tm> local_time(std::int64_t t) {
  const std::time_t host = static_cast<std::time_t>(t);
  std::tm broken{};
  if (!::localtime_r(&host, &broken))
    return std::nullopt;
  return broken;
}

// Seconds since midnight of a time of day, or nullopt when a field is out of
// range. The hour 12 is not special: 12 am is noon and 12 pm is 24:00, the
// midnight that ends the day.
std::optional<std::int64_t> to_seconds(std::int64_t hours, std::int64_t minutes,
                                       std::int64_t seconds, meridian clock) {
  if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
    return std::nullopt;
  const std::int64_t in_hour = minutes * 60 + seconds;
  if (clock == meridian::h24) {
    if (hours < 0 || hours > 23)
      return std::nullopt;
    return hours * secs_per_hour + in_hour;
  }
  if (hours < 1 || hours > 12)
    return std::nullopt;
  return hours * secs_per_hour + in_hour + (clock == meridian::pm ? 12 * secs_per_hour : 0);
}

// The year a written year means: two digits are 2000-2069 for 00-69 and
// 1970-1999 for 70-99, so that every two-digit year lands in the range a date
// may name; a year of three or more digits stands as written.
std::int64_t full_year(std::int64_t year) {
  if (year < 0)
    year = -year;
  if (year < 70)
    return year + 2000;
  if (year < 100)
    return year + 1900;
  return year;
}

bool is_leap(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// Days from 1970-01-01 to the given date, or nullopt for a date that does not
// exist or a year outside 1970-2099.
std::optional<std::int64_t> days_since_epoch(std::int64_t year, std::int64_t month,
                                             std::int64_t day) {
  static constexpr std::int64_t days_in_month[] = {31, 28, 31, 30, 31, 30,
                                                   31, 31, 30, 31, 30, 31};
  if (year < first_year || year > last_year || month < 1 || month > 12)
    return std::nullopt;
  const auto month_length = [year](std::int64_t m) {
    return days_in_month[m - 1] + (m == 2 && is_leap(year) ? 1 : 0);
  };
  if (day < 1 || day > month_length(month))
    return std::nullopt;
  std::int64_t days = day - 1;
  for (std::int64_t m = 1; m < month; ++m)
    days += month_length(m);
  for (std::int64_t y = first_year; y < year; ++y)
    days += is_leap(y) ? 366 : 365;
  return days;
}

// The moment of a clock time on a date (year in full) at zone minutes west
// of UTC, or nullopt when the date or the time is impossible. The clock is
// an hour ahead in daylight time; with dst maybe the host's calendar says
// whether daylight time holds at that moment.
std::optional<std::int64_t> convert_date(std::int64_t month, std::int64_t day, std::int64_t year,
                                         std::int64_t hours, std::int64_t minutes,
                                         std::int64_t seconds, meridian clock, dst_mode dst,
                                         std::int64_t zone) {
  const auto days = days_since_epoch(year, month, day);
  const auto time_of_day = to_seconds(hours, minutes, seconds, clock);
  if (!days || !time_of_day)
    return std::nullopt;
  std::int64_t result = *days * secs_per_day + zone * 60 + *time_of_day;
  if (dst == dst_mode::maybe) {
    const auto local = local_time(result);
    if (!local)
      return std::nullopt;
    if (local->tm_isdst > 0)
      result -= secs_per_hour;
  } else if (dst == dst_mode::on) {
    result -= secs_per_hour;
  }
  return result;
}

// The move from start to future, changed by the hour the local clock gains
// or loses between them, so that the move keeps the local clock time.
std::optional<std::int64_t> dst_correct(std::int64_t start, std::int64_t future) {
  const auto from = local_time(start);
  const auto to = local_time(future);
  if (!from || !to)
    return std::nullopt;
  const int from_hour = (from->tm_hour + 1) % 24;
  const int to_hour = (to->tm_hour + 1) % 24;
  return future - start + (from_hour - to_hour) * secs_per_hour;
}

// The move from start to the weekday asked for: the coming one (start's own
// day counts) for ordinal 1, further weeks ahead for larger ordinals, weeks
// back for 0 and below. FIXME: the weekday of start is the host's local one
// even when the text named another zone, so a time near midnight in a far
// zone can land on a neighbouring day.
std::optional<std::int64_t> relative_date(std::int64_t start, std::int64_t ordinal,
                                          std::int64_t weekday) {
  const auto local = local_time(start);
  if (!local)
    return std::nullopt;
  const std::int64_t weeks = ordinal <= 0 ? ordinal : ordinal - 1;
  const std::int64_t future =
      start + secs_per_day * ((weekday - local->tm_wday + 7) % 7) + 7 * secs_per_day * weeks;
  return dst_correct(start, future);
}

// The move from start by months, keeping the local day of the month and
// clock time; nullopt when that day does not exist in the target month
// (January 31 plus one month) or the target year is out of range. The local
// time is the host's, so it is converted back at the host's own zone, not
// at a zone the text named.
std::optional<std::int64_t> relative_month(const date_state& state, std::int64_t start,
                                           std::int64_t months) {
  if (months == 0)
    return 0;
  const auto local = local_time(start);
  if (!local)
    return std::nullopt;
  std::int64_t count = 0;  // months since January 1900
  if (__builtin_add_overflow(std::int64_t{local->tm_year} * 12 + local->tm_mon, months, &count) ||
      count < 0)
    return std::nullopt;
  const auto future =
      convert_date(count % 12 + 1, local->tm_mday, count / 12 + 1900, local->tm_hour,
                   local->tm_min, local->tm_sec, meridian::h24, dst_mode::maybe,
                   state.host_timezone);
  if (!future)
    return std::nullopt;
  return dst_correct(start, *future);
}

// Fields as they stand before a parse: today's date, midnight, the
// reference's zone, nothing seen.
date_state fresh_state(const char* text, const std::tm& today, std::int64_t zone) {
  date_state state;
  state.input = text;
  state.date_year = today.tm_year + std::int64_t{1900};
  state.date_month = today.tm_mon + 1;
  state.date_day = today.tm_mday;
  state.date_timezone = zone;
  state.host_timezone = zone;
  return state;
}

// Where the relative items start from: the date, time and weekday given, or
// else now, or today's local midnight when the text has no relative item.
std::optional<std::int64_t> starting_point(const date_state& state, std::int64_t now,
                                           const std::tm& today) {
  if (!state.have_date && !state.have_time && !state.have_day) {
    if (state.have_rel)
      return now;
    return now - ((today.tm_hour * 60 + today.tm_min) * 60 + today.tm_sec);
  }
  const auto start =
      convert_date(state.date_month, state.date_day, full_year(state.date_year), state.date_hour,
                   state.date_minutes, state.date_seconds, state.date_meridian,
                   state.date_dst_mode, state.date_timezone);
  if (!start || *start < 0)
    return std::nullopt;
  return start;
}

// Adds a move to a time; false when the sum does not fit.
bool move(std::int64_t& time, std::optional<std::int64_t> by) {
  return by && !__builtin_add_overflow(time, *by, &time);
}

// The time text denotes at the reference moment, or nullopt.
std::optional<std::int64_t> parse_date(const char* text, const timeb& reference) {
  const auto today = local_time(reference.time);
  if (!today)
    return std::nullopt;
  date_state state = fresh_state(text, *today, reference.timezone);
  if (::getdate_yyparse(state) != 0)
    return std::nullopt;
  if (state.have_time > 1 || state.have_zone > 1 || state.have_date > 1 || state.have_day > 1)
    return std::nullopt;
  auto start = starting_point(state, reference.time, *today);
  if (!start || !move(*start, state.rel_seconds) ||
      !move(*start, relative_month(state, *start, state.rel_months)))
    return std::nullopt;
  if (state.have_day && !state.have_date &&
      !move(*start, relative_date(*start, state.day_ordinal, state.day_number)))
    return std::nullopt;
  return start;
}

// The host clock as a reference: the zone is the standard one, west of UTC,
// whether or not daylight time holds now.
timeb host_now() {
  std::timespec clock{};
  ::clock_gettime(CLOCK_REALTIME, &clock);
  timeb now;
  now.time = clock.tv_sec;
  now.millitm = static_cast<int>(clock.tv_nsec / 1000000);
  if (const auto local = local_time(now.time)) {
    now.dstflag = local->tm_isdst > 0;
    now.timezone = static_cast<int>(-local->tm_gmtoff / 60 + (now.dstflag ? 60 : 0));
  }
  return now;
}

}  // namespace

std::int64_t get_date(const char* text, const timeb* now) {
  if (!text)
    return -1;
  const auto result = parse_date(text, now ? *now : host_now());
  if (!result)
    return -1;
  // -1 means failure to the caller, so the second before the epoch is
  // rounded to the epoch.
  return *result == -1 ? 0 : *result;
}

}  // namespace kipo
