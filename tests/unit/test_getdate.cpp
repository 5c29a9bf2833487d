// The free-form date parser against a fixed reference moment, Wednesday
// 2026-03-04 15:20:10 UTC, in UTC and in a zone with daylight time (US
// Eastern, whose daylight time begins on Sunday 2026-03-08): dates, times,
// zones, relative items, weekdays, comments and case, and the texts that
// must fail. Expected moments come from timegm, independent of the parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "dates/getdate.h"

using namespace kipo;

namespace {

// Sets TZ for the life of the object and restores what it was.
class zone_scope {
 public:
  explicit zone_scope(const char* tz) {
    if (const char* old = std::getenv("TZ"))
      old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~zone_scope() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  zone_scope(const zone_scope&) = delete;
  zone_scope& operator=(const zone_scope&) = delete;

 private:
  std::optional<std::string> old_;
};

constexpr const char* eastern = "EST5EDT,M3.2.0,M11.1.0";

// Seconds since the epoch of a UTC clock time.
std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm broken{};
  broken.tm_year = year - 1900;
  broken.tm_mon = month - 1;
  broken.tm_mday = day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  return ::timegm(&broken);
}

const std::int64_t reference = utc(2026, 3, 4, 15, 20, 10);  // a Wednesday
constexpr std::int64_t day = 86400;
constexpr int failed = -1;

// The reference moment with the standard zone of the host's local time.
timeb reference_at(int minutes_west) {
  timeb now;
  now.time = reference;
  now.timezone = minutes_west;
  return now;
}

struct date_case {
  const char* text;
  std::int64_t expected;
};

void expect_dates(const std::vector<date_case>& cases, int minutes_west = 0) {
  const timeb now = reference_at(minutes_west);
  for (const auto& c : cases)
    EXPECT_EQ(get_date(c.text, &now), c.expected) << "text '" << c.text << "'";
}

class GetDateUtc : public ::testing::Test {
 protected:
  zone_scope zone_{"UTC0"};
};

class GetDateEastern : public ::testing::Test {
 protected:
  zone_scope zone_{eastern};
};

TEST_F(GetDateUtc, AbsoluteDatesDefaultToThisYearAtMidnight) {
  const auto jan5 = utc(2026, 1, 5);
  const auto jan5_1993 = utc(1993, 1, 5);
  expect_dates({
      {"jan 5", jan5},
      {"5 jan", jan5},
      {"1/5", jan5},
      {"january 5", jan5},
      {"Jan. 5, 1993", jan5_1993},
      {"january 5, 1993", jan5_1993},
      {"5 jan 1993", jan5_1993},
      {"1/5/1993", jan5_1993},
      {"1/5/93", jan5_1993},
      {"5 jan 93 10:00", utc(1993, 1, 5, 10)},
      {"jan 5 10:00 1993", utc(1993, 1, 5, 10)},
      {"feb 29, 1996", utc(1996, 2, 29)},
      {"29 feb 2000", utc(2000, 2, 29)},
      {"sept 9", utc(2026, 9, 9)},
      {"sep 9", utc(2026, 9, 9)},
      {"9 september 1999", utc(1999, 9, 9)},
      {"may 1", utc(2026, 5, 1)},
      {"dec 31, 1999 23:59:59", utc(1999, 12, 31, 23, 59, 59)},
      {"jan 5 2 days", utc(2026, 1, 7)},
  });
}

// Every year after 1999 used to be refused, and with it every text that
// relied on the current year (2026), "jan 5" and "next month" alike.
TEST_F(GetDateUtc, YearsFrom1970To2099AreAcceptedAndTwoDigitYearsPivotAt70) {
  expect_dates({
      {"1/1/1970", 0},
      {"1/1/70", 0},
      {"12/31/99", utc(1999, 12, 31)},
      {"1/1/00", utc(2000, 1, 1)},
      {"1/1/2001", utc(2001, 1, 1)},
      {"7/4/26", utc(2026, 7, 4)},
      {"1/1/69", utc(2069, 1, 1)},
      {"12/31/2099 23:59:59", utc(2099, 12, 31, 23, 59, 59)},
      {"jan 5", utc(2026, 1, 5)},
      {"next month", utc(2026, 5, 4, 15, 20, 10)},
      {"1/1/1969", failed},
      {"12/31/1969", failed},
      {"1/1/2100", failed},
      {"feb 29, 2100", failed},
      {"1/1/100", failed},
      {"1/1/1899", failed},
  });
}

TEST_F(GetDateUtc, TimesOfDayAreToday) {
  const auto today = utc(2026, 3, 4);
  expect_dates({
      {"10:30", today + 37800},
      {"10:30:15", today + 37815},
      {"10:30 pm", today + 81000},
      {"10:30:15 am", today + 37815},
      {"1230", today + 45000},
      {"7", today + 25200},
      {"0", today},
      {"7 pm", today + 68400},
      {"10pm", today + 79200},
      {"10 p.m.", today + 79200},
      {"10 A.M.", today + 36000},
      {"1 am", today + 3600},
      {"23:59:59", today + day - 1},
      // 12 is not special on the 12-hour clock.
      {"12 am", today + 43200},
      {"12:30 am", today + 45000},
      {"12 pm", today + day},
      {"12:30 pm", today + day + 1800},
  });
}

TEST_F(GetDateUtc, ZonesAndOffsets) {
  const auto today = utc(2026, 3, 4);
  const auto noon = today + 43200;
  expect_dates({
      {"10:30 -0500", utc(2026, 3, 4, 15, 30)},
      {"10:30 +0530", utc(2026, 3, 4, 5, 0)},
      {"10:30 -0530", utc(2026, 3, 4, 16, 0)},
      {"10:30:45 -0800", utc(2026, 3, 4, 18, 30, 45)},
      {"10:30 pm edt", utc(2026, 3, 5, 2, 30)},
      {"10:30 pm est", utc(2026, 3, 5, 3, 30)},
      {"jan 5 12:00 gmt", utc(2026, 1, 5, 12)},
      {"12:00 utc", noon},
      {"12:00 ut", noon},
      {"12:00 e.s.t.", noon + 5 * 3600},
      {"12:00 Est.", noon + 5 * 3600},
      {"est 12:00", noon + 5 * 3600},
      {"12:00 pdt", noon + 7 * 3600},
      {"12:00 nft", noon + 3 * 3600 + 1800},
      {"12:00 cet", noon - 3600},
      {"12:00 ist", noon - 5 * 3600 - 1800},
      {"12:00 bst", noon - 3600},
      {"12:00 nzdt", noon - 13 * 3600},
      {"12:00 z", noon},
      {"12:00 a", noon + 3600},
      {"12:00 n", noon - 3600},
      {"12:00 y", noon - 12 * 3600},
      // A zone alone gives no moment to convert: local midnight.
      {"pst", today},
  });
}

TEST_F(GetDateUtc, RelativeItemsStartFromNow) {
  const auto now = reference;
  expect_dates({
      {"now", now},
      {"today", now},
      {"this", now},
      {"2 days ago", now - 2 * day},
      {"1 day 2 hours ago", now - day - 7200},
      {"1 day ago 2 hours", now - day + 7200},
      {"-3 hours", now - 10800},
      {"+90 minutes", now + 5400},
      {"3 mins", now + 180},
      {"min", now + 60},
      {"10 secs", now + 10},
      {"second", now + 1},
      {"2 seconds ago", now - 2},
      {"hours", now + 3600},
      {"week", now + 7 * day},
      {"fortnight", now + 14 * day},
      {"2 fortnights ago", now - 28 * day},
      {"tomorrow", now + day},
      {"yesterday", now - day},
      {"next week", now + 14 * day},
      {"last week", now - 7 * day},
      {"next day", now + 2 * day},
      {"2147483647 seconds", now + 2147483647},
      {"-2147483648 seconds", now - 2147483648},
      {"month", utc(2026, 4, 4, 15, 20, 10)},
      {"1 month ago", utc(2026, 2, 4, 15, 20, 10)},
      {"last year", utc(2025, 3, 4, 15, 20, 10)},
      {"-2 years", utc(2024, 3, 4, 15, 20, 10)},
      {"14 months", utc(2027, 5, 4, 15, 20, 10)},
      {"jan 28 1 month", utc(2026, 2, 28)},
      {"jan 31 next month", utc(2026, 3, 31)},
      // The second before the epoch would read as a failure.
      {"1/1/1970 1 second ago", 0},
      {"1/1/1970 2 seconds ago", -2},
  });
}

TEST_F(GetDateUtc, WeekdaysMoveForwardFromToday) {
  expect_dates({
      {"wednesday", utc(2026, 3, 4)},
      {"Wed.", utc(2026, 3, 4)},
      {"wednes", utc(2026, 3, 4)},
      {"wed", utc(2026, 3, 4)},
      {"friday", utc(2026, 3, 6)},
      {"fri", utc(2026, 3, 6)},
      {"friday,", utc(2026, 3, 6)},
      {"first friday", utc(2026, 3, 6)},
      {"this friday", utc(2026, 3, 6)},
      {"next friday", utc(2026, 3, 13)},
      {"third monday", utc(2026, 3, 23)},
      {"last friday", utc(2026, 2, 27)},
      {"last wednesday", utc(2026, 2, 25)},
      {"thu", utc(2026, 3, 5)},
      {"thur", utc(2026, 3, 5)},
      {"thurs", utc(2026, 3, 5)},
      {"tues", utc(2026, 3, 10)},
      {"sat", utc(2026, 3, 7)},
      {"SUNDAY", utc(2026, 3, 8)},
      {"friday 10:00", utc(2026, 3, 6, 10)},
      {"friday 1 week", utc(2026, 3, 13)},
      // With a date the weekday is only read, not used.
      {"monday, january 5, 2026 10:00", utc(2026, 1, 5, 10)},
      {"friday jan 5", utc(2026, 1, 5)},
  });
}

TEST_F(GetDateUtc, CommentsCaseAndSpacing) {
  const auto jan5 = utc(2026, 1, 5);
  const auto midnight = utc(2026, 3, 4);
  expect_dates({
      {"", midnight},
      {"  \t", midnight},
      {"(only a comment)", midnight},
      {"(comment) jan 5", jan5},
      {"jan (a (nested) comment) 5", jan5},
      {"jan 5 (a comment left open", jan5},
      {"jan 5 ()", jan5},
      {"JAN 5", jan5},
      {"jAn 5", jan5},
      {"\tjan\n5\r\v\f", jan5},
      {"jan + 5", jan5},
      {"jan - 5", jan5},
  });
}

TEST_F(GetDateUtc, ImpossibleOrAmbiguousTextsFail) {
  expect_dates({
      // Dates that do not exist.
      {"feb 29 1993", failed},
      {"feb 29, 1993", failed},
      {"29 feb 1993", failed},
      {"2/29/2100", failed},
      {"13/1", failed},
      {"0/1", failed},
      {"1/0", failed},
      {"jan 0", failed},
      {"jan 32", failed},
      {"apr 31", failed},
      // Before the epoch once the zone is applied.
      {"jan 1 1970 00:00 cet", failed},
      // Clock times that do not exist.
      {"24:00", failed},
      {"10:60", failed},
      {"10:30:60", failed},
      {"13 am", failed},
      {"0 am", failed},
      {"0 pm", failed},
      {"13:00 pm", failed},
      {"2400", failed},
      {"10000", failed},
      {"123456", failed},
      {"last", failed},
      // Two of a kind; a bare number after a relative item is a time.
      {"10:00 1993", failed},
      {"10:00 11:00", failed},
      {"est pst", failed},
      {"jan 5 feb 6", failed},
      {"mon tue", failed},
      {"friday friday", failed},
      {"jan 5 10:00 2 days 1993", failed},
      // Without the comma the year after a month and day reads as a time.
      {"jan 5 1993", failed},
      // Words and punctuation no rule takes.
      {"jan 5 10:00 noon", failed},
      {"12:00 j", failed},
      {"wednesdays", failed},
      {"sept.", failed},
      {"jan 5 !", failed},
      {"jan 5 \xc3\xa9", failed},
      {"/", failed},
      {"1/", failed},
      {":", failed},
      {"10:", failed},
      {"jan 5,", failed},
      {"1/2/3/4", failed},
      {"ago", failed},
      {"2 ago", failed},
      {"2 days ago ago", failed},
      // Numbers beyond 32 bits.
      {"2147483648 seconds", failed},
      {"-2147483649 seconds", failed},
      {"99999999999", failed},
      // Month moves out of the years a date may name.
      {"2147483647 years", failed},
      {"-2147483647 years", failed},
  });
}

// Adding months kept the day of the month, and a day the target month lacks
// made the conversion fail; its failure value then went into the result.
TEST_F(GetDateUtc, MonthMoveToAMissingDayFails) {
  expect_dates({
      {"jan 31 1 month", failed},
      {"jan 30 1 month", failed},
      {"mar 31 1 month ago", failed},
      {"feb 29 2024 1 year", failed},
  });
}

// Huge relative items must not wrap around, however many there are, and a
// weekday far beyond the host's calendar fails instead of reading nothing.
TEST_F(GetDateUtc, HugeOffsetsFailInsteadOfWrapping) {
  std::string many;
  for (int i = 0; i < 4000; ++i)
    many += "2147483647 fortnights ";
  std::string many_back;
  for (int i = 0; i < 4000; ++i)
    many_back += "-2147483648 fortnights ";
  std::string far_weekday = "friday";
  for (int i = 0; i < 1500; ++i)
    far_weekday += " 2147483647 fortnights";
  const timeb now = reference_at(0);
  EXPECT_EQ(get_date(many.c_str(), &now), failed);
  EXPECT_EQ(get_date(many_back.c_str(), &now), failed);
  EXPECT_EQ(get_date(far_weekday.c_str(), &now), failed);
  EXPECT_EQ(get_date("2147483647 fortnights", &now), reference + 2147483647LL * 20160 * 60);
}

TEST_F(GetDateUtc, FailuresWriteNothing) {
  const timeb now = reference_at(0);
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(get_date("jan 5 !", &now), failed);
  EXPECT_EQ(get_date("feb 30", &now), failed);
  EXPECT_EQ(get_date("bogus", &now), failed);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(GetDateEastern, DaylightTimeComesFromTheHostUnlessAZoneIsNamed) {
  expect_dates(
      {
          {"", utc(2026, 3, 4, 5)},
          {"10:00", utc(2026, 3, 4, 15)},
          {"jan 5 12:00", utc(2026, 1, 5, 17)},
          {"jul 4 12:00", utc(2026, 7, 4, 16)},
          {"jul 4 12:00 est", utc(2026, 7, 4, 17)},
          {"jan 5 12:00 edt", utc(2026, 1, 5, 16)},
          {"mar 8 3:00", utc(2026, 3, 8, 7)},
          {"jul 4 12:00 -0500", utc(2026, 7, 4, 17)},
      },
      300);
}

TEST_F(GetDateEastern, MovesAcrossTheChangeToDaylightTime) {
  expect_dates(
      {
          // Seconds, days and weeks move the moment; the local clock changes.
          {"1 week", reference + 7 * day},
          {"2 days ago", reference - 2 * day},
          {"tomorrow", reference + day},
          // Months and weekdays keep the local clock time.
          {"next month", utc(2026, 5, 4, 14, 20, 10)},
          {"sunday", utc(2026, 3, 8, 5)},
          {"next sunday", utc(2026, 3, 15, 4)},
          {"next sunday 9:00", utc(2026, 3, 15, 13)},
      },
      300);
}

// A month move works on the host's local clock, so it converts back at the
// host's zone. It used to convert at the zone the text named, and the
// daylight-time correction, which only sees local hours, then left the
// result half an hour or a whole day off.
TEST_F(GetDateEastern, MonthMovesAfterANamedZoneKeepThatMoment) {
  expect_dates(
      {
          {"jan 5 10:00 ist 2 months", utc(2026, 3, 5, 4, 30)},
          {"jan 5 22:00 jst 2 months", utc(2026, 3, 5, 13)},
          {"jan 5 10:00 pst 2 months", utc(2026, 3, 5, 18)},
          {"jan 5 10:00 pst 4 months", utc(2026, 5, 5, 17)},
          {"jan 5 10:00 -0100 1 month", utc(2026, 2, 5, 11)},
      },
      300);
}

TEST(GetDateHostClock, NullReferenceReadsTheClock) {
  {
    const zone_scope zone("UTC0");
    const std::int64_t before = std::time(nullptr);
    const auto now = get_date("now", nullptr);
    const auto midnight = get_date("", nullptr);
    const std::int64_t after = std::time(nullptr);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    EXPECT_EQ(midnight % day, 0);
    EXPECT_GT(midnight, before - day);
    EXPECT_LE(midnight, after);
  }
  // Whatever the season, the host's zone puts noon at the local noon.
  const zone_scope zone(eastern);
  const std::time_t noon = get_date("12:00", nullptr);
  ASSERT_NE(noon, failed);
  std::tm local{};
  ASSERT_NE(::localtime_r(&noon, &local), nullptr);
  EXPECT_EQ(local.tm_hour, 12);
  EXPECT_EQ(local.tm_min, 0);
  EXPECT_EQ(get_date(nullptr, nullptr), failed);
}

}  // namespace
