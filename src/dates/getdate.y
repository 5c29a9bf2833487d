/* The grammar of free-form date texts. A text is any sequence of items:
   times, zones, dates, weekdays, relative offsets and bare numbers. The
   actions only record what each item says in the date_state; whether the
   items add up to a time is decided by the conversion in getdate.cpp. There
   is no error recovery: any token that fits no rule ends the parse with a
   failure, and the error hook stays silent, so the caller sees only -1. */

%code requires {
#include <cstdint>

#include "dates/getdate_state.h"
}

%code provides {
namespace kipo {

// Reads the next token from state.input, stores its value in *value and
// returns its kind: a token of the grammar, a punctuation character as
// itself, or 0 at the end of the text (input then stays on the NUL).
int getdate_yylex(GETDATE_YYSTYPE* value, date_state& state);

// The parser's error hook. A date that cannot be parsed is reported by the
// caller as an invalid date, so this writes nothing.
void getdate_yyerror(date_state& state, const char* message);

}  // namespace kipo
}

%code {
// No item nests, so the stack never grows deep; a fixed stack of 150
// entries is all a date text gets.
#define YYINITDEPTH 150
#define YYMAXDEPTH 150

using kipo::getdate_yyerror;
using kipo::getdate_yylex;

namespace {

// Records a time of day; the zone is left as it is.
void set_time(kipo::date_state& state, std::int64_t hour, std::int64_t minutes,
              std::int64_t seconds, kipo::meridian clock) {
  state.date_hour = hour;
  state.date_minutes = minutes;
  state.date_seconds = seconds;
  state.date_meridian = clock;
}

// A time written with a numeric offset such as -0500: hhmm east of UTC,
// turned into minutes west. Division and remainder truncate toward zero, so
// -0530 is 330 minutes west.
void set_offset(kipo::date_state& state, std::int64_t hour, std::int64_t minutes,
                std::int64_t offset) {
  state.date_hour = hour;
  state.date_minutes = minutes;
  state.date_meridian = kipo::meridian::h24;
  state.date_dst_mode = kipo::dst_mode::off;
  state.date_timezone = -(offset % 100 + offset / 100 * 60);
}

// Adds to a relative offset; false when the sum does not fit, which makes
// the text unusable rather than wrap around.
bool add_relative(std::int64_t& total, std::int64_t amount) {
  return !__builtin_add_overflow(total, amount, &total);
}

// "ago" turns everything relative written so far around.
bool negate_relative(kipo::date_state& state) {
  return !__builtin_sub_overflow(std::int64_t{0}, state.rel_seconds, &state.rel_seconds) &&
         !__builtin_sub_overflow(std::int64_t{0}, state.rel_months, &state.rel_months);
}

// A bare number: the year when a date and a time came before it (and no
// relative item), otherwise a time of day as h, hh, hmm or hhmm. A number of
// five digits or more gives an hour of 100 or more, which no clock has, so
// such a text always fails.
void take_number(kipo::date_state& state, std::int64_t number) {
  if (state.have_time && state.have_date && !state.have_rel) {
    state.date_year = number;
    return;
  }
  ++state.have_time;
  if (number < 100)
    set_time(state, number, 0, 0, kipo::meridian::h24);
  else
    set_time(state, number / 100, number % 100, 0, kipo::meridian::h24);
}

}  // namespace
}

%define api.prefix {getdate_yy}
%define api.pure full
%param {kipo::date_state& state}

/* A number before a month, weekday or unit belongs to it rather than being
   an item of its own (6), a number after "5 jan" is its year (1), and a
   signed number after a time is its zone offset (2). */
%expect 8

%union {
  std::int64_t number;
  kipo::meridian clock;
}

%token <number> UNSIGNED_NUMBER SIGNED_NUMBER MONTH WEEKDAY ZONE DST_ZONE
%token <number> MINUTE_UNIT SECOND_UNIT MONTH_UNIT
%token <clock> MERIDIAN
%token AGO UNKNOWN_WORD
%type <clock> o_merid

%%

text
  : %empty
  | text item
  ;

item
  : time { ++state.have_time; }
  | zone { ++state.have_zone; }
  | date { ++state.have_date; }
  | day { ++state.have_day; }
  | rel { ++state.have_rel; }
  | number
  ;

time
  : UNSIGNED_NUMBER MERIDIAN { set_time(state, $1, 0, 0, $2); }
  | UNSIGNED_NUMBER ':' UNSIGNED_NUMBER o_merid { set_time(state, $1, $3, 0, $4); }
  | UNSIGNED_NUMBER ':' UNSIGNED_NUMBER SIGNED_NUMBER { set_offset(state, $1, $3, $4); }
  | UNSIGNED_NUMBER ':' UNSIGNED_NUMBER ':' UNSIGNED_NUMBER o_merid {
      set_time(state, $1, $3, $5, $6);
    }
  | UNSIGNED_NUMBER ':' UNSIGNED_NUMBER ':' UNSIGNED_NUMBER SIGNED_NUMBER {
      set_offset(state, $1, $3, $6);
      state.date_seconds = $5;
    }
  ;

zone
  : ZONE {
      state.date_timezone = $1;
      state.date_dst_mode = kipo::dst_mode::off;
    }
  | DST_ZONE {
      state.date_timezone = $1;
      state.date_dst_mode = kipo::dst_mode::on;
    }
  ;

day
  : WEEKDAY {
      state.day_ordinal = 1;
      state.day_number = $1;
    }
  | WEEKDAY ',' {
      state.day_ordinal = 1;
      state.day_number = $1;
    }
  | UNSIGNED_NUMBER WEEKDAY {
      state.day_ordinal = $1;
      state.day_number = $2;
    }
  ;

date
  : UNSIGNED_NUMBER '/' UNSIGNED_NUMBER {
      state.date_month = $1;
      state.date_day = $3;
    }
  | UNSIGNED_NUMBER '/' UNSIGNED_NUMBER '/' UNSIGNED_NUMBER {
      state.date_month = $1;
      state.date_day = $3;
      state.date_year = $5;
    }
  | MONTH UNSIGNED_NUMBER {
      state.date_month = $1;
      state.date_day = $2;
    }
  | MONTH UNSIGNED_NUMBER ',' UNSIGNED_NUMBER {
      state.date_month = $1;
      state.date_day = $2;
      state.date_year = $4;
    }
  | UNSIGNED_NUMBER MONTH {
      state.date_month = $2;
      state.date_day = $1;
    }
  | UNSIGNED_NUMBER MONTH UNSIGNED_NUMBER {
      state.date_month = $2;
      state.date_day = $1;
      state.date_year = $3;
    }
  ;

rel
  : relunit AGO {
      if (!negate_relative(state))
        YYABORT;
    }
  | relunit
  ;

/* Numbers are at most 32 bits and a unit at most a fortnight, so no single
   product overflows; only the running sums are checked. */
relunit
  : UNSIGNED_NUMBER MINUTE_UNIT {
      if (!add_relative(state.rel_seconds, $1 * $2 * 60))
        YYABORT;
    }
  | SIGNED_NUMBER MINUTE_UNIT {
      if (!add_relative(state.rel_seconds, $1 * $2 * 60))
        YYABORT;
    }
  | MINUTE_UNIT {
      if (!add_relative(state.rel_seconds, $1 * 60))
        YYABORT;
    }
  | UNSIGNED_NUMBER SECOND_UNIT {
      if (!add_relative(state.rel_seconds, $1))
        YYABORT;
    }
  | SIGNED_NUMBER SECOND_UNIT {
      if (!add_relative(state.rel_seconds, $1))
        YYABORT;
    }
  | SECOND_UNIT {
      if (!add_relative(state.rel_seconds, 1))
        YYABORT;
    }
  | UNSIGNED_NUMBER MONTH_UNIT {
      if (!add_relative(state.rel_months, $1 * $2))
        YYABORT;
    }
  | SIGNED_NUMBER MONTH_UNIT {
      if (!add_relative(state.rel_months, $1 * $2))
        YYABORT;
    }
  | MONTH_UNIT {
      if (!add_relative(state.rel_months, $1))
        YYABORT;
    }
  ;

number
  : UNSIGNED_NUMBER { take_number(state, $1); }
  ;

o_merid
  : %empty { $$ = kipo::meridian::h24; }
  | MERIDIAN { $$ = $1; }
  ;

%%
