// Messages, allocation, the growable buffer, the merge sort and quoting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/port.h"
#include "core/tar.h"

using namespace kipo;

namespace {

// Checks small functions for text, memory and linked lists, mostly with tables of input and
// expected result that one loop walks. The sort cases link items held in a vector, sort the links
// and compare the ids in their new order. Code that ends the process runs inside EXPECT_EXIT, in a
// child process, so errno and flags set there don't reach later tests; the global tar, the prefix
// of messages, is set before it and seen by the child.
struct item {
  int key;
  int id;
  item* next = nullptr;
};

// Links the items in order and returns the head.
item* link_all(std::vector<item>& items) {
  // Testing i + 1 against the size keeps an empty vector from wrapping around. The links point
  // into the vector's storage, so nothing may be added to it afterwards.
  for (std::size_t i = 0; i + 1 < items.size(); ++i)
    items[i].next = &items[i + 1];
  return items.empty() ? nullptr : &items[0];
}

std::vector<int> ids(item* head) {
  std::vector<int> out;
  for (; head; head = head->next)
    out.push_back(head->id);
  return out;
}

// Negative, zero or positive as a sorts before, with or after b. The difference must fit an int,
// as it does for these one-digit keys.
int by_key(const item* a, const item* b) { return a->key - b->key; }

}  // namespace

TEST(MergeSort, SortsAndBreaksTiesTowardTheSecondHalf) {
  struct Case {
    std::vector<int> keys;
    std::vector<int> expected_ids;
  };
  const std::vector<Case> cases = {
      {{5}, {0}},
      {{2, 1}, {1, 0}},
      {{1, 1}, {0, 1}},              // two equal elements keep their order
      {{1, 1, 1, 1}, {2, 3, 0, 1}},  // equal halves: the second half comes first
      {{3, 1, 2}, {1, 2, 0}},
      {{9, 4, 7, 1, 8, 2, 6}, {3, 5, 1, 6, 2, 4, 0}},
  };
  for (const auto& c : cases) {
    std::vector<item> items;
    for (std::size_t i = 0; i < c.keys.size(); ++i)
      items.push_back(item{c.keys[i], static_cast<int>(i)});
    // The head can change, so the walk starts from the returned one: keys 2, 1 come back as ids 1,
    // 0. The ids tell equal keys apart.
    item* head = merge_sort(link_all(items), items.size(), &item::next, by_key);
    EXPECT_EQ(ids(head), c.expected_ids);
  }
}

TEST(Quoting, CopiesOnlyWhenNeeded) {
  struct Case {
    std::string text;
    std::optional<std::string> quoted;
  };
  const std::vector<Case> cases = {
      {"abc", std::nullopt},
      {"a\tb", "a\\tb"},
      {"back\\slash", "back\\\\slash"},
      {"end\n", "end\\n"},
      {"\x7f", "\\?"},
      {"caf\xe9", "caf\\351"},
      {"\x01\r\f\b", "\\001\\r\\f\\b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_copy_string(c.text), c.quoted) << c.text;
}

TEST(Quoting, UnquoteHandlesKnownAndUnknownEscapes) {
  struct Case {
    std::string text;
    std::string result;
    bool ok;
  };
  // In the last row 777 octal is 511, which modulo 256 is 255, the byte \xff, and the fourth 7
  // stays text. Its literal is split because \xff7 would read as one hex escape.
  const std::vector<Case> cases = {
      {"\\101", "A", true},
      {"a\\tb\\n", "a\tb\n", true},
      {"\\\\", "\\", true},
      {"\\?", "\x7f", true},
      {"x\\xy", "x\\xy", false},
      {"end\\", "end\\", false},
      {"\\7777", "\xff" "7", true},  // three digits at most, modulo 256
  };
  for (const auto& c : cases) {
    std::string buf = c.text;
    char* r = un_quote_string(buf.data());
    EXPECT_EQ(r != nullptr, c.ok) << c.text;
    // Unquoting works in place and leaves the string's size alone, so c_str() cuts it at the new
    // end: \101 shrinks from four characters to one.
    EXPECT_EQ(std::string(buf.c_str()), c.result) << c.text;
  }
}

TEST(Quoting, EveryCodeRoundTrips) {
  std::string all;
  // Zero is left out because it ends a C string.
  for (int c = 1; c < 256; ++c)
    all.push_back(static_cast<char>(c));
  auto quoted = quote_copy_string(all);
  ASSERT_TRUE(quoted);
  std::string buf = *quoted;
  ASSERT_NE(un_quote_string(buf.data()), nullptr);
  EXPECT_EQ(std::string(buf.c_str()), all);
}

TEST(MessageFormat, FillsNumbersAsPrintfAndQuotesText) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // -2147483649 is one below the smallest 32-bit int and 1LL << 40 is far above the largest, so a
  // lost length modifier would show. With a width of 6, ESC becomes the four characters \033 and
  // gets two spaces.
  const std::vector<Case> cases = {
      // Numbers, with widths, precisions and flags, as printf writes them.
      {format_message("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, 42, 42), "42|   42|42   |00042|+42"},
      {format_message("%ld %lld", -2147483649L, 1LL << 40), "-2147483649 1099511627776"},
      {format_message("%u %o %x %X %#x", 4000000000u, 8u, 255u, 255u, 255u),
       "4000000000 10 ff FF 0xff"},
      {format_message("%*d|%-*d|%.3d", 6, 42, -6, 42, 7), "    42|42    |007"},
      {format_message("%zu %.2f %%", std::size_t{512}, 3.14159), "512 3.14 %"},
      {format_message("rec %10lld: ", 70000LL), "rec      70000: "},
      // Text: plain names stay, unusual bytes are escaped as listings show them.
      {format_message("%s", "plain name"), "plain name"},
      {format_message("%s", "red\x1b[31m"), "red\\033[31m"},
      {format_message("%s", "line\nbreak\ttab"), "line\\nbreak\\ttab"},
      {format_message("%s", "back\\slash"), "back\\\\slash"},
      {format_message("%s", "caf\xc3\xa9"), "caf\\303\\251"},
      {format_message("%s", "\x7f\r"), "\\?\\r"},
      // A precision takes bytes of the name, a width pads the quoted text.
      {format_message("%10s|%-6s|", "ab", "ab"), "        ab|ab    |"},
      {format_message("%.3s|%.*s|", "abcdef", 2, "\x1b[2J"), "abc|\\033[|"},
      {format_message("%6s|%-6s|", "\x1b", "\x1b"), "  \\033|\\033  |"},
      {format_message("%*s|", -4, "a"), "a   |"},
      // %c: a control character, DEL, a high byte or a backslash is quoted.
      {format_message("'%c' '%3c'", 'A', 'x'), "'A' '  x'"},
      {format_message("'%c' '%c' '%c' '%c'", '\x1b', '\x7f', '\xe9', '\\'),
       "'\\033' '\\?' '\\351' '\\\\'"},
      // The format's own text is kept, its newlines too.
      {format_message("%s: %s differs\n", "a\nb", "mode"), "a\\nb: mode differs\n"},
      {format_message("%s: could only read %d of %ld bytes\n", "f\x1b", 3, 10L),
       "f\\033: could only read 3 of 10 bytes\n"},
      {format_message("VERIFY FAILURE: %d invalid header%s detected!", 3, "s"),
       "VERIFY FAILURE: 3 invalid headers detected!"},
      {format_message("100%% done"), "100% done"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(MessagesDeathTest, MsgAndMsgPerrorQuoteTheirNames) {
  tar = "kipo";
  // Four backslashes in the literal are two in the pattern and match one in the output. errno is
  // set right before msg_perror, since the output of msg could change it.
  EXPECT_EXIT(
      {
        msg("%s not found in archive", "evil\x1b]0;title\a");
        errno = ENOENT;
        msg_perror("can't open %s", "a\nb");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^kipo: evil\\\\033]0;title\\\\007 not found in archive\n"
      "kipo: can't open a\\\\nb : No such file or directory\n$");
}

TEST(GrowableBuffer, GrowsOnlyPastCapacity) {
  auto b = init_buffer();
  EXPECT_EQ(b->allocated, 50u);
  EXPECT_EQ(b->length, 0u);
  const std::string forty(40, 'x');
  add_buffer(*b, forty.data(), 40);
  add_buffer(*b, "0123456789", 10);  // exactly fills 50
  EXPECT_EQ(b->allocated, 50u);
  add_buffer(*b, "!", 1);
  // One byte past 50 grows the buffer by that byte plus another 50, to 101.
  EXPECT_EQ(b->allocated, 50u + 1 + 50);
  EXPECT_EQ(b->length, 51u);
  // The first ten of these bytes were written before the growth, so they must have been carried
  // over.
  EXPECT_EQ(std::memcmp(get_buffer(*b) + 40, "0123456789!", 11), 0);
  flush_buffer(std::move(b));
}

TEST(Allocation, ZeroBytesAndNullRealloc) {
  // Standard malloc may return null for zero bytes; the wrapper has to give a block with room for
  // the byte written below.
  void* p = ck_malloc(0);
  ASSERT_NE(p, nullptr);
  static_cast<char*>(p)[0] = 'x';
  void* q = ck_realloc(nullptr, 8);
  ASSERT_NE(q, nullptr);
  std::free(p);
  std::free(q);
}

TEST(MessagesDeathTest, PanicEndsWithTwelve) {
  EXPECT_EXIT(panic("Couldn't allocate memory"), ::testing::ExitedWithCode(ex_nomem),
              "^Couldn't allocate memory\n$");
}

TEST(MessagesDeathTest, MsgPerrorAppendsTheSystemText) {
  tar = "kipo";
  EXPECT_EXIT(
      {
        errno = ENOENT;
        msg_perror("can't open %s", "x");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^kipo: can't open x : No such file or directory\n$");
}

TEST(MessagesDeathTest, MsgWritesPrefixTextAndNewline) {
  // A text that ends in a newline of its own leaves an empty line; under -R
  // before any record is in hand the prefix names record 0.
  tar = "kipo";
  // f_sayblock is set between the two calls, so only the second message carries a record number.
  EXPECT_EXIT(
      {
        msg("Only one compression option permitted\n");
        f_sayblock = 1;
        msg("%s %d", "value", 7);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^kipo: Only one compression option permitted\n\nkipo: rec 0: value 7\n$");
}

// 9999 stands for no system error, and the expected text leaves the number out.
TEST(MessagesDeathTest, MsgPerrorNamesAnUnknownNumberPlainly) {
  tar = "kipo";
  EXPECT_EXIT(
      {
        errno = 9999;
        msg_perror("can't open %s", "x");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^kipo: can't open x : Unknown error\n$");
}

// No open file has descriptor -1, so the close fails with EBADF. The pattern is unanchored and
// accepts other output around the message.
TEST(MessagesDeathTest, CloseFailureEndsWithFour) {
  tar = "kipo";
  EXPECT_EXIT(ck_close(-1), ::testing::ExitedWithCode(ex_system),
              "kipo: can't close a file #-1 : Bad file descriptor");
}
