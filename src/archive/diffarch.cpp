// Comparing archive members with the file system: the compare command hands
// each selected member to diff_archive, and -W reads an archive just written
// back from its start through the same comparison. Each kind of member is
// checked for what it can carry: a regular file for its mode, time, size and
// bytes, a device for its number and type, a directory for its mode, a
// symbolic link for its target, a continued file for its part of the bytes.
// Differences are lines on msg_file, each one counted in errors (the exit
// status), as is a file that cannot be looked at; whatever happens, every
// record of the member is consumed so that the next header is read from the
// right place, and an archive that ends inside a member ends the run with
// ex_badarch, as passing over a member does.
#include "archive/diffarch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive/buffer.h"
#include "archive/header.h"
#include "archive/list.h"
#include "archive/orv.h"
#include "archive/sparse.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"
#include "windows/kipo.h"

namespace kipo {

int now_verifying = 0;

namespace {

// The buffer runs the comparison of -W when an archive has been written.
[[maybe_unused]] const bool verify_registered = (set_verify_hook(verify_volume), true);

struct free_deleter {
  void operator()(char* p) const { std::free(p); }
};

std::unique_ptr<char, free_deleter> diff_buf;  // blocksize bytes of file data
std::unique_ptr<char, free_deleter> bulk_buf;  // file data for many blocks at once
std::size_t bulk_size = 0;                     // bytes of bulk_buf
int diff_fd = -1;                              // the file being compared, or -1
std::string_view diff_dir;                     // unread rest of the contents text

constexpr mode_t permission_bits = 07777;

const char* member_name() { return current_file_name.c_str(); }

// A sparse member's map travels in extended records between header and
// data; a member of an unknown type may have them as well, as extraction
// reads it.
bool has_extended_records() { return announces_extended(head->header); }

// The member's extended records (when it has them) and its data pass by.
void pass_over_member(bool extended) {
  if (extended)
    skip_extended_headers();
  skip_file(hstat.st_size);
}

// A difference found: its line on msg_file, names quoted as listings show
// them, and one more in the exit status.
__attribute__((format(printf, 1, 2))) void report_difference(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = vformat_message(format, args);
  va_end(args);
  std::fputs(line.c_str(), msg_file);
  ++errors;
}

// A file that could not be looked at: reported with the system's reason and
// counted as a difference would be.
void report_failure(const char* format) {
  msg_perror(format, member_name());
  ++errors;
}

// The archive ended inside the member being compared, which the buffer
// has said.
[[noreturn]] void archive_ended() { FakeExit(ex_badarch); }

void sigh(const char* what) { report_difference("%s: %s differs\n", member_name(), what); }

void report_stat_failure(int error) {
  errno = error;
  if (error == ENOENT)
    report_difference("%s: does not exist\n", member_name());
  else
    report_failure("can't stat file %s");
}

// The status of the member's file; 0, or 1 after the report.
int do_stat(struct stat* st) {
  if (dos_stat(member_name(), st) >= 0)
    return 0;
  report_stat_failure(errno);
  return 1;
}

// The name with the "/" that creation took off, for finding the absolute
// file a member came from whatever the current directory.
bool absolute_form_applies(const std::string& name) {
  return !f_absolute_paths && !name.empty() && name[0] != '/';
}

// Finds the file of a stored name: the name itself, or else its absolute
// form. On success path is the name that was found; on failure errno is
// that of the name itself.
bool find_file(const std::string& name, std::string& path, struct stat* st) {
  path = name;
  if (dos_stat(path.c_str(), st) >= 0)
    return true;
  const int error = errno;
  if (error == ENOENT && absolute_form_applies(name) && dos_stat(("/" + name).c_str(), st) >= 0) {
    path = "/" + name;
    return true;
  }
  errno = error;
  return false;
}

// Reads up to count bytes, as many reads as it takes: the count read, or -1.
long read_fully(int fd, char* buffer, long count) {
  long got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, buffer + got, static_cast<std::size_t>(count - got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += n;
  }
  return got;
}

// What a comparison of file bytes with archive bytes found.
enum class bytes_compared { equal, unequal, reported };

// What reading count bytes of the file came to: got bytes of them in
// file_bytes, then the end of the file, or a failed read with errno error
// (got is -1 then). A failed read or a file that ends early is reported.
bytes_compared judge_file_bytes(long count, long got, int error, const char* file_bytes,
                                const char* data) {
  if (got < 0) {
    errno = error;
    report_failure("can't read %s");
    return bytes_compared::reported;
  }
  if (got != count) {
    report_difference("%s: could only read %d of %ld bytes\n", member_name(),
                      static_cast<int>(got), count);
    return bytes_compared::reported;
  }
  return std::memcmp(file_bytes, data, static_cast<std::size_t>(count)) == 0
             ? bytes_compared::equal
             : bytes_compared::unequal;
}

// Reads count bytes of the file into diff_buf and compares them with data.
// A failed read or a file that ends early is reported here. Precondition:
// count is at most blocksize.
bytes_compared compare_file_bytes(long count, const char* data) {
  const long got = read_fully(diff_fd, diff_buf.get(), count);
  return judge_file_bytes(count, got, errno, diff_buf.get(), data);
}

void report_data_differs() { report_difference("%s: data differs\n", member_name()); }

// wantbytes consumer: the file's next bytes against the archive's.
int compare_chunk(long size, char* data) {
  const bytes_compared result = compare_file_bytes(size, data);
  if (result == bytes_compared::unequal)
    report_data_differs();
  return result == bytes_compared::equal ? 0 : -1;
}

// Reads up to count bytes into buffer, as many reads as it takes. Returns
// the bytes read before the file ended or a read failed (error is its
// errno then, else 0).
std::size_t read_up_to(int fd, char* buffer, std::size_t count, int& error) {
  std::size_t got = 0;
  error = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, buffer + got, count - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      error = errno;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Room for bytes bytes of file data, starting a page as the kernel copies
// fastest into; null when there is none.
char* bulk_buffer(std::size_t bytes) {
  constexpr std::size_t page = 4096;
  if (bulk_size < bytes) {
    const std::size_t size = (bytes + page - 1) / page * page;
    bulk_buf.reset(static_cast<char*>(std::aligned_alloc(page, size)));
    bulk_size = bulk_buf ? size : 0;
  }
  return bulk_buf ? bulk_buf.get() : nullptr;
}

// What comparing many blocks at once found.
struct blocks_compared {
  std::int64_t equal = 0;        // bytes of the leading blocks that are equal
  bool failed = false;           // the block after them differs or was not read whole
  long got = 0;                  // ... bytes of it read, -1 after a failed read
  int error = 0;                 // ... errno of the failed read
  const char* file_bytes = nullptr;  // ... what was read of it
};

// The file's next bytes against bytes of whole blocks of member data, read
// many blocks at a time, up to the first block that differs or cannot be
// read whole.
blocks_compared compare_blocks(std::int64_t bytes, const char* data) {
  blocks_compared out;
  char* const buffer = bulk_buffer(static_cast<std::size_t>(bytes));
  if (!buffer)
    return out;
  int error = 0;
  const std::size_t got = read_up_to(diff_fd, buffer, static_cast<std::size_t>(bytes), error);
  const auto block = static_cast<std::size_t>(blocksize);
  std::size_t equal = 0;
  while (equal + block <= got && std::memcmp(buffer + equal, data + equal, block) == 0)
    equal += block;
  out.equal = static_cast<std::int64_t>(equal);
  if (equal < static_cast<std::size_t>(bytes)) {
    out.failed = true;
    const std::size_t rest = std::min(got - equal, block);
    out.got = rest < block && error != 0 ? -1 : static_cast<long>(rest);
    out.error = error;
    out.file_bytes = buffer + equal;
  }
  return out;
}

// The member's data against the file, as wantbytes with compare_chunk
// compares them: piece by piece up to the end of each block, whole blocks
// read ahead many at a time. After the first difference, reported with the
// record number of the piece that shows it, the rest is passed over.
void compare_data(std::int64_t size) {
  archive_pieces pieces(size);
  blocks_compared bulk;
  while (pieces.left() > 0) {
    char* data = nullptr;
    if (const std::int64_t bytes = peek_blocks(pieces.left(), &data); bytes > 0) {
      bulk = compare_blocks(bytes, data);
      use_blocks(bulk.equal);
      pieces.moved(bulk.equal);
      if (!bulk.failed && bulk.equal > 0)
        continue;
    }
    char* const piece_data = pieces.next();
    if (!piece_data)
      archive_ended();
    const long piece = static_cast<long>(pieces.size());
    // The block that the bulk comparison stopped at was read from the file
    // already.
    bool differs;
    if (bulk.failed) {
      const bytes_compared result =
          judge_file_bytes(piece, bulk.got, bulk.error, bulk.file_bytes, piece_data);
      if (result == bytes_compared::unequal)
        report_data_differs();
      differs = true;
    } else {
      differs = compare_chunk(piece, piece_data) != 0;
    }
    pieces.done();
    if (!differs)
      continue;
    if (!pieces.pass_over_rest())
      archive_ended();
    return;
  }
}

// wantbytes consumer: the archived contents text against the present one.
// A text that runs out before the archive's bytes do differs.
int compare_dir(long size, char* data) {
  const std::size_t wanted = static_cast<std::size_t>(size);
  const std::size_t n = std::min(wanted, diff_dir.size());
  const bool same = n == wanted && std::memcmp(data, diff_dir.data(), n) == 0;
  diff_dir.remove_prefix(n);
  return same ? 0 : -1;
}

// Opens the file read-only; a stored name that is not there is tried in its
// absolute form. The descriptor, or -1 with errno of the first open.
int open_for_compare(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd >= 0 || path != current_file_name || !absolute_form_applies(path))
    return fd;
  const int error = errno;
  const int absolute = ::open(("/" + path).c_str(), O_RDONLY);
  if (absolute < 0)
    errno = error;
  return absolute;
}

void close_diff_file() {
  if (::close(diff_fd) != 0)
    report_failure("Error while closing %s");
  diff_fd = -1;
}

// The records holding bytes bytes of member data.
std::int64_t records_for(std::int64_t bytes) {
  const auto size = static_cast<std::int64_t>(recordsize);
  return bytes / size + (bytes % size != 0);
}

// One fragment of a sparse member: its records (a fragment starts at a
// fresh record), the first bytes bytes of them compared with the file at
// the fragment's offset while compare is set; once a comparison fails,
// compare is cleared and the records are only consumed. different is set
// when bytes were unequal.
void diff_fragment(const sparse& fragment, std::int64_t records, std::int64_t bytes,
                   bool& compare, bool& different) {
  if (compare && ::lseek(diff_fd, static_cast<off_t>(fragment.offset), SEEK_SET) < 0) {
    msg_perror("cannot seek to %ld in file %s", static_cast<long>(fragment.offset), member_name());
    ++errors;
    compare = false;
  }
  archive_pieces pieces(records * static_cast<std::int64_t>(recordsize));
  while (char* const data = pieces.next(recordsize)) {
    const long piece = static_cast<long>(std::min<std::int64_t>(bytes, recordsize));
    if (compare && piece > 0) {
      const bytes_compared result = compare_file_bytes(piece, data);
      different = result == bytes_compared::unequal;
      compare = result == bytes_compared::equal;
    }
    bytes -= piece;
  }
  if (pieces.ended())
    archive_ended();
}

// A sparse member against the open file: fragment by fragment at the
// offsets of its map. The member's data are its size rounded up to records,
// as every command passes them over, whatever the map claims: a fragment
// takes at most the records still left, and compares at most the data bytes
// still left; records the map does not describe are passed over.
void diff_sparse_files(std::int64_t size) {
  if (!fill_in_sparse_array())
    FakeExit(ex_badarch);  // the map was cut short by the archive's end, reported
  bool compare = true;
  bool different = false;
  std::int64_t records_left = records_for(size);
  std::int64_t bytes_left = size;
  std::size_t index = 0;
  while (records_left > 0) {
    // An empty entry stores no records; the map goes on behind it.
    while (index < sparsearray.size() && sparsearray[index].numbytes == 0)
      ++index;
    if (index == sparsearray.size() || sparsearray[index].offset < 0 ||
        sparsearray[index].numbytes < 0) {
      msg("Sparse map of %s does not describe its data; the rest is passed over", member_name());
      ++errors;
      skip_file(records_left * static_cast<std::int64_t>(recordsize));
      break;
    }
    const sparse& fragment = sparsearray[index++];
    const std::int64_t records = std::min(records_for(fragment.numbytes), records_left);
    const std::int64_t bytes = std::min({fragment.numbytes, bytes_left,
                                         records * static_cast<std::int64_t>(recordsize)});
    diff_fragment(fragment, records, bytes, compare, different);
    records_left -= records;
    bytes_left -= bytes;
  }
  free_sparse_map();
  if (different)
    report_data_differs();
}

// A directory member: the file must still be a directory with its mode.
// Directories carry no data here; times, sizes and owners are not compared.
void diff_directory() {
  while (current_file_name.size() > 1 && current_file_name.back() == '/')
    current_file_name.pop_back();
  struct stat st {};
  if (do_stat(&st) != 0)
    return;
  if (!S_ISDIR(st.st_mode)) {
    report_difference("%s is no longer a directory\n", member_name());
    return;
  }
  if ((st.st_mode & permission_bits) != (hstat.st_mode & permission_bits))
    sigh("mode");
}

// A member of a regular type named like a directory: compared as one, and
// whatever records it has pass by.
void diff_slash_named(bool extended) {
  diff_directory();
  pass_over_member(extended);
}

// Regular, contiguous and sparse members, and the members of unknown types.
void diff_file() {
  const bool extended = has_extended_records();
  const bool sparse = head->header.typeflag == lf_sparse;
  if (!current_file_name.empty() && current_file_name.back() == '/') {
    diff_slash_named(extended);
    return;
  }
  struct stat st {};
  std::string path;
  if (!find_file(current_file_name, path, &st)) {
    report_stat_failure(errno);
    pass_over_member(extended);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    report_difference("%s: not a regular file\n", member_name());
    pass_over_member(extended);
    return;
  }
  if ((st.st_mode & permission_bits) != (hstat.st_mode & permission_bits))
    sigh("mode");
  if (st.st_mtime != hstat.st_mtime)
    sigh("mod time");
  // A sparse member stores fewer bytes than its file holds.
  if (!sparse && st.st_size != hstat.st_size) {
    sigh("size");
    pass_over_member(extended);
    return;
  }
  diff_fd = open_for_compare(path);
  if (diff_fd < 0) {
    report_failure("cannot open %s");
    pass_over_member(extended);
    return;
  }
  if (sparse) {
    diff_sparse_files(hstat.st_size);
  } else {
    if (extended)
      skip_extended_headers();
    const member_in_transfer guard(member_name(), hstat.st_size);
    compare_data(hstat.st_size);
  }
  close_diff_file();
}

// The target of the symbolic link at path, or nothing with errno.
std::optional<std::string> read_link(const std::string& path, const struct stat& st) {
  // The size of a link is its target's length on most file systems, and
  // zero on some: the buffer grows until the target fits.
  std::string target(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(AT_FDCWD, path.c_str(), target.data(), target.size());
    if (n < 0)
      return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// A symbolic-link member: the entry itself, never followed, must be a link
// to the same target.
void diff_symlink() {
  skip_file(hstat.st_size);  // a link has no data, whatever size says
  std::string path = current_file_name;
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    path = "/" + current_file_name;
    if (error != ENOENT || !absolute_form_applies(current_file_name) ||
        ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      report_stat_failure(error);
      return;
    }
  }
  if (!S_ISLNK(st.st_mode)) {
    report_difference("%s: not a symbolic link\n", member_name());
    return;
  }
  const std::optional<std::string> target = read_link(path, st);
  if (!target)
    report_failure("can't read symbolic link %s");
  else if (*target != current_link_name)
    sigh("symlink");
}

// Character and block devices and FIFOs: their number and their type.
void diff_special(char type) {
  hstat.st_mode |= type == lf_chr ? S_IFCHR : type == lf_blk ? S_IFBLK : S_IFIFO;
  if (type == lf_fifo)
    hstat.st_rdev = 0;
  struct stat st {};
  if (do_stat(&st) == 0) {
    const dev_t number = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : 0;
    if (number != hstat.st_rdev)
      report_difference("%s: device numbers changed\n", member_name());
    else if (st.st_mode != hstat.st_mode)
      report_difference("%s: mode or device-type changed\n", member_name());
  }
  skip_file(hstat.st_size);
}

// The contents text of an incremental dump's directory against the
// directory's present contents; then the directory itself.
void diff_dump_directory() {
  const std::optional<std::string> contents = get_dir_contents(member_name(), 0);
  if (contents) {
    diff_dir = *contents;
    const int status = wantbytes(hstat.st_size, compare_dir);
    diff_dir = {};
    if (status != 0)
      FakeExit(ex_badarch);  // reported by wantbytes
  } else {
    skip_file(hstat.st_size);
  }
  diff_directory();
}

// The part of a file continued from an earlier volume: its bytes from the
// offset where the earlier volume stopped. Mode and time are not compared.
void diff_continued() {
  if (!current_file_name.empty() && current_file_name.back() == '/') {
    diff_slash_named(false);
    return;
  }
  struct stat st {};
  if (do_stat(&st) != 0) {
    skip_file(hstat.st_size);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    report_difference("%s: not a regular file\n", member_name());
    skip_file(hstat.st_size);
    return;
  }
  const std::int64_t offset = get_number(head->header.continuation_offset).value_or(-1);
  if (offset < 0 || hstat.st_size + offset != st.st_size) {
    sigh("size");
    skip_file(hstat.st_size);
    return;
  }
  diff_fd = ::open(member_name(), O_RDONLY);
  if (diff_fd < 0) {
    report_failure("cannot open file %s");
    skip_file(hstat.st_size);
    return;
  }
  if (::lseek(diff_fd, static_cast<off_t>(offset), SEEK_SET) != offset) {
    msg_perror("cannot seek to %ld in file %s", static_cast<long>(offset), member_name());
    ++errors;
    skip_file(hstat.st_size);
  } else if (const member_in_transfer guard(member_name(), hstat.st_size);
             wantbytes(hstat.st_size, compare_chunk) != 0) {
    FakeExit(ex_badarch);  // reported by wantbytes
  }
  close_diff_file();
}

// A link member whose name and target are one file, as extracting it makes
// them, is equal; there is nothing else to compare.
bool link_is_intact() {
  struct stat own {};
  struct stat target {};
  std::string path;
  return find_file(current_file_name, path, &own) &&
         find_file(current_link_name, path, &target) && same_file(own, target);
}

// One pass through the verified archive: compares members until the end,
// reporting each run of invalid headers once.
void verify_members() {
  for (;;) {
    int status = read_header();
    if (status == 0) {
      int bad = 0;
      do {
        userec(head);
        ++bad;
        status = read_header();
      } while (status == 0);
      msg("VERIFY FAILURE: %d invalid header%s detected!", bad, bad == 1 ? "" : "s");
      ++errors;
    }
    if (status != 1)
      return;
    diff_archive();
  }
}

}  // namespace

void diff_init() {
  diff_buf.reset(static_cast<char*>(std::malloc(static_cast<std::size_t>(std::max(blocksize, 1)))));
  if (!diff_buf) {
    msg("could not allocate memory for diff buffer of %d bytes", blocksize);
    FakeExit(ex_usage);
  }
}

void diff_archive() {
  saverec(&head);
  userec(head);
  decode_header(head, &hstat, &head_standard, 1);
  if (f_verbose) {
    if (now_verifying)
      std::fputs("Verify ", msg_file);
    print_header();
  }
  const char type = head->header.typeflag;
  switch (type) {
    case lf_oldnormal:
    case lf_normal:
    case lf_contig:
    case lf_sparse: diff_file(); break;
    case lf_chr:
    case lf_blk:
    case lf_fifo: diff_special(type); break;
    case lf_dir: diff_directory(); break;
    case lf_symlink: diff_symlink(); break;
    case lf_dumpdir: diff_dump_directory(); break;
    case lf_multivol: diff_continued(); break;
    case lf_volhdr: skip_file(hstat.st_size); break;
    default:
      // On this host a multiply linked file is archived as a link member;
      // one extracted intact is no difference.
      if (type == lf_link && link_is_intact())
        break;
      msg("Unknown file type '%c' for %s, diffed as normal file", type, member_name());
      diff_file();
  }
  saverec(nullptr);
}

void verify_volume() {
  if (!diff_buf)
    diff_init();
  now_verifying = 1;
  if (!read_again_from_start()) {
    now_verifying = 0;
    msg_perror("Couldn't rewind archive file for verify");
    ++errors;  // -W was asked for and nothing is verified
    return;
  }
  verify_members();
  end_reading_again();
  now_verifying = 0;
}

void diffarch_reset_for_tests() {
  diff_buf.reset();
  bulk_buf.reset();
  bulk_size = 0;
  if (diff_fd >= 0)
    ::close(diff_fd);
  diff_fd = -1;
  diff_dir = {};
  now_verifying = 0;
}

}  // namespace kipo
