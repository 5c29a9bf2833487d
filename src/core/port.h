// Messages, exits and memory helpers shared by every module: the two message
// routines through which every diagnostic goes, checked allocation, the
// growable byte buffer of the incremental dump, the list merge sort and the
// quoting of names with unusual characters.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kipo {

// Exit statuses given to FakeExit.
inline constexpr int ex_success = 0;      // nothing failed
inline constexpr int ex_usage = 1;        // command line, refused combination, device
inline constexpr int ex_badfile = 2;      // a names or exclusion file cannot be opened
inline constexpr int ex_badarch = 3;      // archive cannot be opened, read or written
inline constexpr int ex_system = 4;       // close failed, memory for names, tape errors
inline constexpr int ex_badvol = 5;       // volume label missing or different
inline constexpr int ex_nomem = 12;       // out of memory in checked allocation
inline constexpr int ex_quit_wait = 129;  // quit while waiting for a started command
inline constexpr int ex_quit_drain = 255; // quit during the message drain of archive I/O

extern FILE* msg_file;  // listings and verbose lines: stdout, or stderr when data uses stdout

// The number of the archive record in hand, for the "rec %d: " prefix of
// -R. The record buffer, which sits above the messages, sets it when the
// program starts; while it is null the number is 0.
extern std::int64_t (*record_number_hook)();

// Writes "tar: [rec N: ]text\n" to stderr after flushing msg_file. The text
// is format_message's: names in the arguments reach the terminal quoted.
void msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Like msg, then " : " and the system's text for errno at the time of the call.
void msg_perror(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes one of the program's own texts as msg writes a format without
// arguments: kept as it stands, its own "\n" too. Never for a name.
void msg_text(const char* text);

// The text of a message: format filled in as printf fills it, except that
// every %s argument, and a %c argument that quoting changes (a control
// character, DEL, a byte above 126, a backslash), stands as quote_name shows
// it. The format's own text, "\n" included, is kept as it is. A precision of
// %s limits the bytes taken from the argument; a width pads the quoted text.
// %n writes nothing.
std::string format_message(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat_message(const char* format, std::va_list args);

// Writes the text and a newline (no program name) and ends with ex_nomem.
[[noreturn]] void panic(const char* text);

// Allocation that never returns null: a failure ends the program with
// ex_nomem. A request of 0 bytes is served as 1 byte. Release with std::free.
void* ck_malloc(std::size_t size);
void* xmalloc(std::size_t size);
// A null pointer is served by ck_malloc; otherwise resized, contents kept.
void* ck_realloc(void* ptr, std::size_t size);

// Installs the new-handler that makes a failed operator new end the program
// with "Couldn't allocate memory" and ex_nomem.
void install_new_handler();

// Growable byte buffer used to build directory-contents texts.
struct growable_buffer {
  std::size_t allocated = 0;       // capacity in bytes
  std::size_t length = 0;          // bytes in use
  std::unique_ptr<char[]> data;    // the bytes, not terminated
};

// A new buffer with allocated 50 and length 0.
std::unique_ptr<growable_buffer> init_buffer();
// Appends count bytes; when they do not fit, capacity becomes length+count+50.
void add_buffer(growable_buffer& buffer, const char* bytes, std::size_t count);
// The bytes of the buffer (not terminated).
char* get_buffer(growable_buffer& buffer);
// Releases the buffer and its bytes.
void flush_buffer(std::unique_ptr<growable_buffer> buffer);

// Sorts a singly linked list of count elements in place, linked through the
// member `link`, and returns the new head. On a tie the element of the second
// half comes first, so the sort is not stable.
template <typename T, typename Compare>
T* merge_sort(T* list, std::size_t count, T* T::*link, Compare compare) {
  if (count <= 1)
    return list;
  if (count == 2) {
    T* second = list->*link;
    if (compare(list, second) > 0) {
      second->*link = list;
      list->*link = nullptr;
      return second;
    }
    return list;
  }
  T* last_of_first = list;
  for (std::size_t i = 0; i < (count - 1) / 2; ++i)
    last_of_first = last_of_first->*link;
  T* second = last_of_first->*link;
  last_of_first->*link = nullptr;
  T* a = merge_sort(list, (count + 1) / 2, link, compare);
  T* b = merge_sort(second, count / 2, link, compare);
  T* head = nullptr;
  T** tail = &head;
  while (a && b) {
    T*& taken = compare(a, b) < 0 ? a : b;
    *tail = taken;
    tail = &(taken->*link);
    taken = taken->*link;
  }
  *tail = a ? a : b;
  return head;
}

// A quoted copy of text (backslash escapes for control, non-ASCII and
// backslash characters), or nothing when the text needs no quoting.
std::optional<std::string> quote_copy_string(std::string_view text);

// The text as listings and messages show a name: its quoted copy when it
// holds unusual characters, else the text itself. A name from an archive
// or a directory never reaches the terminal as control characters.
std::string quote_name(std::string_view text);

// A name that must never be shown as it stands (a remote archive name that
// holds a password): from now on quote_name, and with it every message and
// prompt, shows exactly that text as shown instead. One such name at a time.
void show_name_as(std::string_view name, std::string shown);

// Replaces the escapes of a NUL-terminated text in place. Returns the text,
// or null after an escape it does not know (converted as far as it could be).
char* un_quote_string(char* text);

// Closes fd; a failure is reported and ends the program with ex_system.
void ck_close(int fd);

// Resets module state between unit tests.
void port_reset_for_tests();

}  // namespace kipo
