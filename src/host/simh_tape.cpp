// The SIMH tape image: walking its objects forward and backward, reading
// record data, and writing at a position, which cuts the image there first.
// A file that breaks the format (a record whose two length words differ, a
// file that ends inside a word or a record, a marker that the format does
// not know) is reported as malformed, never guessed at.
#include "host/simh_tape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kipo::host {

namespace {

constexpr std::uint32_t mark_word = 0;
constexpr std::uint32_t eom_word = 0xFFFFFFFF;
constexpr std::uint32_t gap_word = 0xFFFFFFFE;
// Half gaps: what is left when a record is overwritten by a shorter one
// half a word off. Forward, the first is passed over by half a word, the
// second by a whole one; backward the other way round.
constexpr std::uint32_t forward_half_gap = 0xFFFEFFFF;
constexpr std::uint32_t backward_half_gap = 0xFFFF0000;
constexpr std::uint32_t length_mask = 0x00FFFFFF;
constexpr std::uint32_t error_flag = 0x80000000;
constexpr std::uint32_t reserved_bits = 0x7F000000;

void put_word(std::uint8_t* at, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(word >> (8 * i));
}

bool full_pread(int fd, void* buffer, std::size_t count, std::int64_t offset) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pread(fd, p, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

// Writes every piece at offset, going on after short writes.
bool gather_write(int fd, std::vector<iovec> pieces, std::int64_t offset) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    const int n_pieces = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, pieces.data() + first, n_pieces, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += n;
    for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
      iovec& v = pieces[first];
      const std::size_t taken = std::min(left, v.iov_len);
      v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + taken;
      v.iov_len -= taken;
      left -= taken;
      if (v.iov_len == 0) ++first;
    }
    while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
  }
  return true;
}

}  // namespace

simh_tape::~simh_tape() { unload(); }

bool simh_tape::load(const std::string& image) {
  unload();
  window.clear();
  path = image;
  readonly = false;
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    readonly = true;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0 && errno != ENOENT) return false;
  held = true;
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) {
    dev = st.st_dev;
    ino = st.st_ino;
    size = st.st_size;
  }
  return true;
}

void simh_tape::unload() {
  // What lay behind the last write is cut off: the file ends at the end of
  // the data.
  if (fd >= 0 && cut_at >= 0) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, cut_at);
  }
  cut_at = -1;
  if (fd >= 0) ::close(fd);
  fd = -1;
  window.clear();
  held = false;
  dev = ino = 0;
  size = 0;
}

bool simh_tape::word_at(std::int64_t pos, std::uint32_t& word) {
  std::uint8_t b[4];
  if (fd < 0 || pos < 0 || pos + 4 > size || !full_pread(fd, b, 4, pos)) return false;
  word = b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  return true;
}

tape_step simh_tape::forward(std::int64_t pos) {
  for (;;) {
    tape_step step;
    if (pos >= size) return step;  // the end of the file is the end of the data
    std::uint32_t word = 0;
    if (!word_at(pos, word)) return {.kind = tape_object::malformed};
    if (word == mark_word) return {.kind = tape_object::mark, .after = pos + 4};
    if (word == eom_word) return step;
    if (word == gap_word || word == backward_half_gap) {
      pos += 4;
      continue;
    }
    if (word == forward_half_gap) {
      pos += 2;
      continue;
    }
    if (word & reserved_bits) return {.kind = tape_object::malformed};
    const std::uint32_t length = word & length_mask;
    const std::int64_t trailer = pos + 4 + length + (length & 1);
    std::uint32_t again = 0;
    if (!word_at(trailer, again) || again != word) return {.kind = tape_object::malformed};
    return {.kind = tape_object::record,
            .length = length,
            .flagged = (word & error_flag) != 0,
            .data = pos + 4,
            .after = trailer + 4};
  }
}

tape_step simh_tape::backward(std::int64_t pos) {
  for (;;) {
    if (pos <= 0) return {.kind = tape_object::eod, .after = 0};
    std::uint32_t word = 0;
    if (!word_at(pos - 4, word)) return {.kind = tape_object::malformed};
    if (word == mark_word) return {.kind = tape_object::mark, .after = pos - 4};
    if (word == gap_word || word == forward_half_gap) {
      pos -= 4;
      continue;
    }
    if (word == backward_half_gap) {
      pos -= 2;
      continue;
    }
    if (word == eom_word || (word & reserved_bits)) return {.kind = tape_object::malformed};
    const std::uint32_t length = word & length_mask;
    const std::int64_t start = pos - 8 - length - (length & 1);
    std::uint32_t leading = 0;
    if (!word_at(start, leading) || leading != word) return {.kind = tape_object::malformed};
    return {.kind = tape_object::record,
            .length = length,
            .flagged = (word & error_flag) != 0,
            .data = start + 4,
            .after = start};
  }
}

bool simh_tape::read_data(std::int64_t offset, void* buffer, std::uint32_t count) {
  return count == 0 || (fd >= 0 && full_pread(fd, buffer, count, offset));
}

const std::uint8_t* simh_tape::bytes_at(std::int64_t pos, std::size_t count) {
  const auto have = static_cast<std::int64_t>(window.size());
  if (pos >= window_at && pos + static_cast<std::int64_t>(count) <= window_at + have)
    return window.data() + (pos - window_at);
  if (fd < 0 || pos < 0) return nullptr;
  // The window begins at a page of the file, which the kernel copies fastest.
  const std::int64_t start = pos - pos % 4096;
  const auto lead = static_cast<std::size_t>(pos - start);
  window.resize(std::max(lead + count, read_ahead_bytes));
  window_at = start;
  std::size_t got = 0;
  while (got < window.size()) {
    const ssize_t n = ::pread(fd, window.data() + got, window.size() - got,
                              start + static_cast<std::int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  window.resize(got);
  return got >= lead + count ? window.data() + lead : nullptr;
}

std::uint32_t simh_tape::read_records(std::int64_t pos, std::uint8_t* buffer,
                                      std::uint32_t length, std::uint32_t count) {
  const std::int64_t one = record_bytes(length);
  const auto word = [](const std::uint8_t* b) {
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  };
  std::uint32_t good = 0;
  for (; good < count; ++good, pos += one) {
    const std::uint8_t* const rec = bytes_at(pos, static_cast<std::size_t>(one));
    if (!rec || word(rec) != length || word(rec + one - 4) != length) break;
    std::memcpy(buffer + std::size_t{good} * length, rec + 4, length);
  }
  return good;
}

std::int64_t simh_tape::end_of_data() {
  std::int64_t pos = 0;
  for (;;) {
    const tape_step step = forward(pos);
    if (step.kind == tape_object::eod || step.kind == tape_object::malformed) return pos;
    pos = step.after;
  }
}

bool simh_tape::ensure_open_for_writing() {
  if (fd >= 0) return true;
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    dev = st.st_dev;
    ino = st.st_ino;
    size = st.st_size;
  }
  return true;
}

std::int64_t simh_tape::append(std::int64_t pos, const std::uint8_t* data, std::uint32_t length,
                               std::uint32_t count) {
  if (readonly) {
    errno = EROFS;
    return -1;
  }
  if (!ensure_open_for_writing()) return -1;
  window.clear();  // what was read ahead may be overwritten
  // The objects go out in one gathering write, the data straight from the
  // caller's buffer: a block is not copied once more on its way. A write
  // before the end of the file overwrites in place and ends in the format's
  // end-of-medium word, which is the end of the data for every reader; the
  // file is cut there when the tape is let go of (unload), so that runs of
  // writes over an old tape do not free and allocate the file's blocks
  // again.
  const std::int64_t one = data ? record_bytes(length) : 4;
  const std::int64_t end = pos + one * count;
  std::uint8_t words[4] = {};
  put_word(words, data ? length : 0);
  static const std::uint8_t pad[1] = {0};
  static const std::uint8_t eom[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<iovec> pieces;
  pieces.reserve(data ? 4 * std::size_t{count} + 1 : std::size_t{count} + 1);
  for (std::uint32_t i = 0; i < count; ++i) {
    pieces.push_back({words, 4});
    if (!data) continue;
    pieces.push_back({const_cast<std::uint8_t*>(data) + std::size_t{i} * length, length});
    if (length & 1) pieces.push_back({const_cast<std::uint8_t*>(pad), 1});
    pieces.push_back({words, 4});
  }
  const bool more_behind = end < size;
  if (more_behind) pieces.push_back({const_cast<std::uint8_t*>(eom), 4});
  if (!gather_write(fd, pieces, pos)) {
    // The image keeps whole objects only: it ends where the write began.
    const int saved = errno;
    [[maybe_unused]] const int cut = ::ftruncate(fd, pos);
    size = std::min(size, pos);
    cut_at = -1;
    errno = saved;
    return -1;
  }
  if (more_behind) {
    cut_at = end;
    size = std::max(size, end + 4);
  } else {
    cut_at = -1;
    size = end;
  }
  return end;
}

}  // namespace kipo::host
