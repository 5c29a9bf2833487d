// Messages, checked allocation, the growable buffer and name quoting. Every
// diagnostic passes through the message formatter here, which shows each
// name argument in its quoted form: a name from an archive, a names file or
// a directory can carry any byte, and none of them may reach the terminal as
// a control sequence, whichever message it travels in.
#include "core/port.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <type_traits>

#include <unistd.h>

#include "core/tar.h"
#include "windows/kipo.h"

namespace kipo {

FILE* msg_file = stdout;
std::int64_t (*record_number_hook)() = nullptr;

namespace {

void write_prefix() {
  std::fflush(msg_file);
  std::fprintf(stderr, "%s: ", tar ? tar : "");
  if (f_sayblock) {
    const std::int64_t number = record_number_hook ? record_number_hook() : 0;
    std::fprintf(stderr, "rec %lld: ", static_cast<long long>(number));
  }
}

void out_of_memory() { panic("Couldn't allocate memory"); }

// Escape letters for the control characters that have one.
char escape_letter(unsigned char c) {
  switch (c) {
    case '\\': return '\\';
    case '\n': return 'n';
    case '\t': return 't';
    case '\f': return 'f';
    case '\b': return 'b';
    case '\r': return 'r';
    case 127: return '?';
    default: return 0;
  }
}

bool needs_quoting(unsigned char c) { return c == '\\' || c < 32 || c > 126; }

// One conversion of a printf format.
struct conversion {
  const char* start = nullptr;  // its "%"
  const char* end = nullptr;    // the character after it
  std::string flags;            // of "-+ #0'"
  int width = -1;               // -1: none
  int precision = -1;           // -1: none
  std::string length;           // "", "hh", "h", "l", "ll", "q", "j", "z", "t", "L"
  char letter = 0;              // the conversion character; 0 when the format ended
};

// One value through the C library's printf with a format made at run time.
// The format is one conversion built by message_formatter from a format
// that the compiler checked.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename T>
std::string printf_one(const std::string& format, T value) {
  char small[64];
  const int n = std::snprintf(small, sizeof small, format.c_str(), value);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), format.c_str(), value);
  big.pop_back();
  return big;
}
#pragma GCC diagnostic pop

// Fills in a message format conversion by conversion: numbers as printf
// writes them, text arguments quoted, then padded to their width.
class message_formatter {
 public:
  message_formatter(const char* format, std::va_list args) : at_(format) { va_copy(args_, args); }
  ~message_formatter() { va_end(args_); }
  message_formatter(const message_formatter&) = delete;
  message_formatter& operator=(const message_formatter&) = delete;

  std::string run() {
    while (*at_) {
      const char* const percent = std::strchr(at_, '%');
      if (!percent) {
        out_.append(at_);
        break;
      }
      out_.append(at_, percent);
      const conversion c = parse(percent);
      put(c);
      at_ = c.end;
    }
    return std::move(out_);
  }

 private:
  // A width or precision: digits, or "*" taken from the arguments.
  int read_count(const char*& p) {
    if (*p == '*') {
      ++p;
      return va_arg(args_, int);
    }
    int value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    return value;
  }

  conversion parse(const char* percent) {
    conversion c;
    c.start = percent;
    const char* p = percent + 1;
    while (*p && std::strchr("-+ #0'", *p)) c.flags.push_back(*p++);
    if (*p == '*' || (*p >= '0' && *p <= '9')) {
      c.width = read_count(p);
      if (c.width < 0) {  // a negative "*" width left-justifies
        c.flags.push_back('-');
        c.width = -c.width;
      }
    }
    if (*p == '.') {
      ++p;
      c.precision = std::max(read_count(p), -1);  // a negative "*" precision is none
    }
    while (*p && std::strchr("hlLqjzt", *p)) c.length.push_back(*p++);
    c.letter = *p;
    c.end = *p ? p + 1 : p;
    return c;
  }

  // The conversion as one printf format, with or without its width.
  static std::string printf_format(const conversion& c, bool with_width) {
    std::string text = "%" + c.flags;
    if (with_width && c.width >= 0) text += std::to_string(c.width);
    if (c.precision >= 0) text += "." + std::to_string(c.precision);
    return text + c.length + c.letter;
  }

  void put(const conversion& c) {
    switch (c.letter) {
      case '%': out_.push_back('%'); break;
      case 's':
      case 'c': put_text(c); break;
      case 'd':
      case 'i': put_signed(c); break;
      case 'o':
      case 'u':
      case 'x':
      case 'X': put_unsigned(c); break;
      case 'e': case 'E': case 'f': case 'F':
      case 'g': case 'G': case 'a': case 'A':
        if (c.length == "L")
          out_ += printf_one(printf_format(c, true), va_arg(args_, long double));
        else
          out_ += printf_one(printf_format(c, true), va_arg(args_, double));
        break;
      case 'p': out_ += printf_one(printf_format(c, true), va_arg(args_, void*)); break;
      case 'n': (void)va_arg(args_, void*); break;  // writes nowhere
      default: out_.append(c.start, c.end);         // not a conversion: as it stands
    }
  }

  void put_signed(const conversion& c) {
    const std::string s = printf_format(c, true);
    if (c.length == "l") out_ += printf_one(s, va_arg(args_, long));
    else if (c.length == "ll" || c.length == "q") out_ += printf_one(s, va_arg(args_, long long));
    else if (c.length == "j") out_ += printf_one(s, va_arg(args_, std::intmax_t));
    else if (c.length == "z") out_ += printf_one(s, va_arg(args_, std::make_signed_t<std::size_t>));
    else if (c.length == "t") out_ += printf_one(s, va_arg(args_, std::ptrdiff_t));
    else out_ += printf_one(s, va_arg(args_, int));  // "hh" and "h" arrive as int
  }

  void put_unsigned(const conversion& c) {
    const std::string s = printf_format(c, true);
    if (c.length == "l") out_ += printf_one(s, va_arg(args_, unsigned long));
    else if (c.length == "ll" || c.length == "q") out_ += printf_one(s, va_arg(args_, unsigned long long));
    else if (c.length == "j") out_ += printf_one(s, va_arg(args_, std::uintmax_t));
    else if (c.length == "z") out_ += printf_one(s, va_arg(args_, std::size_t));
    else if (c.length == "t") out_ += printf_one(s, va_arg(args_, std::make_unsigned_t<std::ptrdiff_t>));
    else out_ += printf_one(s, va_arg(args_, unsigned));
  }

  // %s and %c: the text the argument stands for (a precision takes that
  // many bytes of it), quoted, then padded to the width.
  void put_text(const conversion& c) {
    std::string text;
    if (c.length == "l") {
      text = c.letter == 's' ? printf_one(printf_format(c, false), va_arg(args_, const wchar_t*))
                             : printf_one(printf_format(c, false), va_arg(args_, std::wint_t));
    } else if (c.letter == 'c') {
      text.push_back(static_cast<char>(va_arg(args_, int)));
    } else {
      const char* const arg = va_arg(args_, const char*);
      const char* const shown = arg ? arg : "(null)";
      const std::size_t n = c.precision >= 0 ? strnlen(shown, static_cast<std::size_t>(c.precision))
                                             : std::strlen(shown);
      text.assign(shown, n);
    }
    text = quote_name(text);
    const std::size_t width = c.width > 0 ? static_cast<std::size_t>(c.width) : 0;
    const std::size_t pad = text.size() < width ? width - text.size() : 0;
    if (c.flags.find('-') != std::string::npos)
      out_ += text + std::string(pad, ' ');
    else
      out_ += std::string(pad, ' ') + text;
  }

  const char* at_;
  std::va_list args_;
  std::string out_;
};

}  // namespace

void msg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat_message(format, args);
  va_end(args);
  write_prefix();
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void msg_perror(const char* format, ...) {
  const int saved = errno;
  va_list args;
  va_start(args, format);
  const std::string text = vformat_message(format, args);
  va_end(args);
  write_prefix();
  std::fwrite(text.data(), 1, text.size(), stderr);
  errno = saved;
  // A number outside the library's table reads "Unknown error", without
  // the number that strerror would add.
  const char* const error_text = ::strerrordesc_np(saved);
  std::fprintf(stderr, " : %s\n", error_text ? error_text : "Unknown error");
  std::fflush(stderr);
}

void msg_text(const char* text) {
  write_prefix();
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string format_message(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat_message(format, args);
  va_end(args);
  return text;
}

std::string vformat_message(const char* format, std::va_list args) {
  message_formatter formatter(format, args);
  return formatter.run();
}

void panic(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  FakeExit(ex_nomem);
}

void* ck_malloc(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p)
    panic("Couldn't allocate memory");
  return p;
}

void* xmalloc(std::size_t size) { return ck_malloc(size); }

void* ck_realloc(void* ptr, std::size_t size) {
  if (!ptr)
    return ck_malloc(size);
  void* p = std::realloc(ptr, size ? size : 1);
  if (!p)
    panic("Couldn't re-allocate memory");
  return p;
}

void install_new_handler() { std::set_new_handler(out_of_memory); }

std::unique_ptr<growable_buffer> init_buffer() {
  auto buffer = std::make_unique<growable_buffer>();
  buffer->allocated = 50;
  buffer->data = std::make_unique<char[]>(50);
  return buffer;
}

void add_buffer(growable_buffer& buffer, const char* bytes, std::size_t count) {
  if (buffer.length + count > buffer.allocated) {
    const std::size_t allocated = buffer.length + count + 50;
    auto data = std::make_unique<char[]>(allocated);
    std::memcpy(data.get(), buffer.data.get(), buffer.length);
    buffer.data = std::move(data);
    buffer.allocated = allocated;
  }
  std::memcpy(buffer.data.get() + buffer.length, bytes, count);
  buffer.length += count;
}

char* get_buffer(growable_buffer& buffer) { return buffer.data.get(); }

void flush_buffer(std::unique_ptr<growable_buffer> buffer) { buffer.reset(); }

std::optional<std::string> quote_copy_string(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size() && !needs_quoting(static_cast<unsigned char>(text[first])))
    ++first;
  if (first == text.size())
    return std::nullopt;
  std::string copy;
  copy.reserve(first + 5 + 4 * (text.size() - first));
  copy.append(text.substr(0, first));
  for (std::size_t i = first; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_quoting(c)) {
      copy.push_back(static_cast<char>(c));
    } else if (const char letter = escape_letter(c)) {
      copy.push_back('\\');
      copy.push_back(letter);
    } else {
      copy.push_back('\\');
      copy.push_back(static_cast<char>('0' + ((c >> 6) & 7)));
      copy.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
      copy.push_back(static_cast<char>('0' + (c & 7)));
    }
  }
  return copy;
}

namespace {
// The name that is shown as another text, and that text.
std::string hidden_name;
std::string hidden_shown;
}  // namespace

void show_name_as(std::string_view name, std::string shown) {
  hidden_name = name;
  hidden_shown = std::move(shown);
}

std::string quote_name(std::string_view text) {
  if (!hidden_name.empty() && text == hidden_name) {
    if (auto copy = quote_copy_string(hidden_shown)) return *std::move(copy);
    return hidden_shown;
  }
  if (auto copy = quote_copy_string(text)) return *std::move(copy);
  return std::string(text);
}

char* un_quote_string(char* text) {
  char* result = text;
  char* from = text;
  char* to = text;
  while (*from) {
    if (*from != '\\') {
      *to++ = *from++;
      continue;
    }
    const char next = from[1];
    if (next >= '0' && next <= '7') {
      unsigned value = 0;
      ++from;
      for (int digits = 0; digits < 3 && *from >= '0' && *from <= '7'; ++digits)
        value = value * 8 + static_cast<unsigned>(*from++ - '0');
      *to++ = static_cast<char>(value & 0xff);
      continue;
    }
    char plain = 0;
    switch (next) {
      case '\\': plain = '\\'; break;
      case 'n': plain = '\n'; break;
      case 't': plain = '\t'; break;
      case 'f': plain = '\f'; break;
      case 'b': plain = '\b'; break;
      case 'r': plain = '\r'; break;
      case '?': plain = 127; break;
      default: break;
    }
    if (plain) {
      *to++ = plain;
      from += 2;
    } else if (next == 0) {
      // A backslash at the very end stays and ends the text.
      *to++ = *from++;
      result = nullptr;
    } else {
      *to++ = *from++;
      *to++ = *from++;
      result = nullptr;
    }
  }
  *to = 0;
  return result;
}

void ck_close(int fd) {
  if (::close(fd) < 0) {
    msg_perror("can't close a file #%d", fd);
    FakeExit(ex_system);
  }
}

void port_reset_for_tests() {
  msg_file = stdout;
  hidden_name.clear();
  hidden_shown.clear();
}

}  // namespace kipo
