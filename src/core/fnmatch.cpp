// Shell-pattern matching of file names: the matcher behind the pattern
// entries of the name list and the pattern exclusions. The program itself
// only ever asks for leading-directory matches, where "*" and "?" cross "/"
// and a pattern that matches a directory also matches everything below it.
#include "core/fnmatch.h"

#include <cerrno>
#include <cstring>

namespace kipo {

namespace {

inline constexpr int known_flags = FNM_NOESCAPE | FNM_PATHNAME | FNM_PERIOD | FNM_LEADING_DIR;

int match(const char* pattern, const char* string, int flags);

// True when the character at s is a "." that only a literal "." may match:
// the first of the string, or the first of a component under FNM_PATHNAME.
bool is_leading_period(const char* s, const char* start, int flags) {
  return (flags & FNM_PERIOD) && *s == '.' &&
         (s == start || ((flags & FNM_PATHNAME) && s[-1] == '/'));
}

// Reads one member character of a set at p (a backslash escapes the next one
// unless FNM_NOESCAPE). Returns false when the pattern ends inside the set.
bool take_set_char(const char*& p, int flags, unsigned char& out) {
  if (*p == '\\' && !(flags & FNM_NOESCAPE)) ++p;
  if (*p == 0) return false;
  out = static_cast<unsigned char>(*p++);
  return true;
}

// Matches c against the set whose text starts right after "[". Returns the
// position after the closing "]" and sets matched, or null when the set is
// never closed. A "]" first in the set (after any negation sign) is a member.
const char* match_set(const char* p, unsigned char c, int flags, bool& matched) {
  const bool negate = *p == '!' || *p == '^';
  if (negate) ++p;
  bool hit = false;
  for (bool first = true;; first = false) {
    if (*p == ']' && !first) {
      ++p;
      break;
    }
    unsigned char low = 0;
    if (!take_set_char(p, flags, low)) return nullptr;
    unsigned char high = low;
    // A "-" just before the closing "]" is an ordinary member.
    if (p[0] == '-' && p[1] != ']' && p[1] != 0) {
      ++p;
      if (!take_set_char(p, flags, high)) return nullptr;
    }
    if (low <= c && c <= high) hit = true;
  }
  matched = hit != negate;
  return p;
}

// The rest of a pattern after a "*": the star takes any run of characters
// (never a "/" under FNM_PATHNAME), and the remainder is tried at each
// later position, without the leading-period rule.
int match_star(const char* p, const char* s, const char* start, int flags) {
  if (is_leading_period(s, start, flags)) return FNM_NOMATCH;
  // A run of "*" and "?" acts as one star that needs one character per "?".
  for (; *p == '*' || *p == '?'; ++p) {
    if (*p == '?') {
      if (*s == 0 || ((flags & FNM_PATHNAME) && *s == '/')) return FNM_NOMATCH;
      ++s;
    }
  }
  if (*p == 0) {
    if ((flags & FNM_PATHNAME) && !(flags & FNM_LEADING_DIR) && std::strchr(s, '/'))
      return FNM_NOMATCH;
    return 0;
  }
  const int rest_flags = flags & ~FNM_PERIOD;
  for (; *s; ++s) {
    if (match(p, s, rest_flags) == 0) return 0;
    if ((flags & FNM_PATHNAME) && *s == '/') return FNM_NOMATCH;
  }
  return FNM_NOMATCH;
}

int match(const char* p, const char* s, int flags) {
  const char* const start = s;
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case 0:
        return (*s == 0 || ((flags & FNM_LEADING_DIR) && *s == '/')) ? 0 : FNM_NOMATCH;
      case '?':
        if (*s == 0 || ((flags & FNM_PATHNAME) && *s == '/') || is_leading_period(s, start, flags))
          return FNM_NOMATCH;
        ++s;
        continue;
      case '*':
        return match_star(p, s, start, flags);
      case '[': {
        if (*s == 0 || ((flags & FNM_PATHNAME) && *s == '/') || is_leading_period(s, start, flags))
          return FNM_NOMATCH;
        bool matched = false;
        const char* after = match_set(p, static_cast<unsigned char>(*s), flags, matched);
        if (after) {
          if (!matched) return FNM_NOMATCH;
          p = after;
          ++s;
          continue;
        }
        // A set that is never closed is an ordinary "[".
        break;
      }
      case '\\':
        // A backslash at the very end of the pattern stands for itself.
        if (!(flags & FNM_NOESCAPE) && *p != 0) c = static_cast<unsigned char>(*p++);
        break;
      default:
        break;
    }
    if (static_cast<unsigned char>(*s) != c) return FNM_NOMATCH;
    ++s;
  }
}

}  // namespace

int fnmatch(const char* pattern, const char* string, int flags) {
  if (flags & ~known_flags) {
    errno = EINVAL;
    return -1;
  }
  return match(pattern, string, flags);
}

}  // namespace kipo
