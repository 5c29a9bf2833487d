// Messages, checked allocation, the growable buffer and name quoting.
#include "core/port.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "archive/buffer.h"
#include "core/tar.h"
#include "windows/kipo.h"

namespace kipo {

FILE* msg_file = stdout;

namespace {

void write_prefix() {
  std::fflush(msg_file);
  std::fprintf(stderr, "%s: ", tar ? tar : "");
  if (f_sayblock)
    std::fprintf(stderr, "rec %lld: ", static_cast<long long>(current_record_number()));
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

}  // namespace

void msg(const char* format, ...) {
  write_prefix();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void msg_perror(const char* format, ...) {
  const int saved = errno;
  write_prefix();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  errno = saved;
  // A number outside the library's table reads "Unknown error", without
  // the number that strerror would add.
  const char* const text = ::strerrordesc_np(saved);
  std::fprintf(stderr, " : %s\n", text ? text : "Unknown error");
  std::fflush(stderr);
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

std::string quote_name(std::string_view text) {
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

void port_reset_for_tests() { msg_file = stdout; }

}  // namespace kipo
