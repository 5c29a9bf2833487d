// The reading loop that list, extract and compare share: header after
// header, each member handed to the command or passed over, damaged regions
// crossed record by record. Also the list command and the listing line that
// every verbose command writes.
#include "archive/list.h"
#include "archive/sparse.h"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "archive/buffer.h"
#include "archive/header.h"
#include "core/exclude.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "windows/kipo.h"

namespace kipo {

int listing_width = 18;

namespace {

constexpr int initial_listing_width = 18;
constexpr int date_width = 19;  // " Mmm dd hh:mm yyyy " of the long listing

// read_header's results (-1, the end of the data, ends the loop), and the
// loop's state before the first record.
constexpr int status_bad = 0;
constexpr int status_good = 1;
constexpr int status_zero = 2;
constexpr int status_start = 3;

// True when name holds a character that quoting escapes (a control
// character, DEL or above, a backslash). Every listed name passes here, so
// the test has no early exit that would keep it from going many bytes at a
// time.
bool has_unusual_characters(std::string_view name) {
  unsigned unusual = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    unusual |= static_cast<unsigned>(byte < 32) | static_cast<unsigned>(byte > 126) |
               static_cast<unsigned>(byte == '\\');
  }
  return unusual != 0;
}

std::string quoted(std::string_view name) { return quote_name(name); }

// A listing line goes out at once to a person watching; into a file or a
// pipe the lines go in runs (messages flush msg_file first, so the order
// with them stays).
void flush_listing() {
  static FILE* checked = nullptr;
  static bool interactive = false;
  if (checked != msg_file) {
    checked = msg_file;
    interactive = ::isatty(::fileno(msg_file)) != 0;
  }
  if (interactive) std::fflush(msg_file);
}

void write_record_prefix() {
  if (f_sayblock)
    std::fprintf(msg_file, "rec %10lld: ", static_cast<long long>(current_record_number()));
}

bool member_selected(const header_record& h) {
  if (!name_match(current_file_name.c_str())) return false;
  if (f_new_files && member_mtime(h) < new_time) return false;
  return !(f_exclude && check_exclude(current_file_name.c_str()));
}

// A member nobody asked for: its header, extended records and data pass by.
void pass_over_member() {
  const header_record& h = head->header;
  const char type = h.typeflag;
  const bool extended = announces_extended(h);
  if (f_show_omitted_dirs && type == lf_dir) msg("Omitting %s\n", current_file_name.c_str());
  userec(head);
  if (extended) skip_extended_headers();
  if (type != lf_dir) skip_file(hstat.st_size);
}

// Records of other systems that extend the member after them and hold no
// file: no command makes anything of them.
bool is_foreign_extension(char type) { return type == lf_acl || type == lf_ext_old; }

// Hands the member to do_something or passes over it. False when a -C
// directory could not be entered: the reading ends there, the member in
// hand untouched.
bool take_member(void (*do_something)()) {
  const char type = head->header.typeflag;
  const bool selected = member_selected(head->header);
  if (names_stopped()) return false;
  if (selected && is_foreign_extension(type)) {
    msg("%s: extension record of type '%c' holds no file; passed over", current_file_name.c_str(),
        type);
    pass_over_member();
  } else if (selected || type == lf_volhdr || type == lf_multivol || type == lf_names) {
    do_something();
  } else {
    pass_over_member();
  }
  return true;
}

// A record that is no header: said, and counted, once per damaged region.
void report_bad_record(int previous) {
  if (previous == status_start) msg("Hmm, this doesn't look like a tar archive.");
  if (previous == status_start || previous == status_good) {
    msg("Skipping to next file header...");
    ++errors;
  }
}

// Writes a piece of a directory-contents text to msg_file: the NULs that
// separate its entries as they stand, the names between them quoted as
// listings quote names. Returns how many bytes of the piece went out whole.
std::size_t write_contents_piece(const char* data, std::size_t size) {
  const std::string_view piece(data, size);
  std::size_t start = 0;
  while (start < piece.size()) {
    const std::size_t nul = std::min(piece.find('\0', start), piece.size());
    const std::string shown = quote_name(piece.substr(start, nul - start));
    if (std::fwrite(shown.data(), 1, shown.size(), msg_file) != shown.size()) break;
    if (nul < piece.size() && std::fputc('\0', msg_file) == EOF) break;
    start = std::min(nul + 1, piece.size());
  }
  return start;
}

// The directory-contents text of an incremental dump member, as it stands.
void list_dump_directory() {
  userec(head);
  const std::string name = current_file_name;
  const member_in_transfer guard(name.c_str(), hstat.st_size);
  // The archive ending inside the member ends the run, as skip_file would.
  archive_pieces pieces(hstat.st_size, "EOF in archive file?");
  while (const char* data = pieces.next()) {
    const auto piece = static_cast<std::size_t>(pieces.size());
    const std::size_t written = write_contents_piece(data, piece);
    if (written != piece) {
      msg_perror("only wrote %ld of %ld bytes to file %s", static_cast<long>(written),
                 static_cast<long>(piece), name.c_str());
      pieces.done();
      skip_file(pieces.left());
      break;
    }
  }
  if (pieces.ended()) FakeExit(ex_badarch);
  saverec(nullptr);
  std::fputc('\n', msg_file);
  std::fflush(msg_file);
}

// The type character of the long listing.
char type_letter(char type) {
  switch (type) {
    case lf_oldnormal:
    case lf_normal:
    case lf_link:
    case lf_sparse:
      return !current_file_name.empty() && current_file_name.back() == '/' ? 'd' : '-';
    case lf_dir:
    case lf_dumpdir:
      return 'd';
    case lf_symlink:
      return 'l';
    case lf_chr:
      return 'c';
    case lf_blk:
      return 'b';
    case lf_fifo:
      return 'p';
    case lf_contig:
      return 'C';
    case lf_volhdr:
    case lf_multivol:
    case lf_names:
      return type;
    case lf_longname:
    case lf_longlink:
      msg("Visible longname error\n");
      return '?';
    default:
      return '?';
  }
}

// Month, day, hours and minutes, and the year, of the local time.
void format_date(std::time_t when, std::string& day_time, std::string& year) {
  const char* text = std::ctime(&when);
  // A time the C library cannot show is listed as unknown, not read wild.
  if (!text) {
    day_time = "??? ?? ??:??";
    year = "????";
    return;
  }
  const std::string_view all(text);
  day_time = std::string(all.substr(4, 12));
  year = std::string(all.substr(20, 4));
}

// An owner or group name comes from the archive as much as a member name
// does, and is shown quoted the same way. An extended header's name or id
// stands above the header's field.
std::string owner_text(const char (&name)[tunmlen], const char (&id)[8],
                       const std::optional<std::string>& extended_name,
                       const std::optional<std::int64_t>& extended_id) {
  if (extended_name) return quoted(*extended_name);
  if (head_standard && name[0] != '\0') return quoted(get_text(name));
  return std::to_string(extended_id ? *extended_id : get_number(id).value_or(-1));
}

std::string size_text(const header_record& h) {
  if (h.typeflag == lf_chr || h.typeflag == lf_blk)
    return std::to_string(major(hstat.st_rdev)) + "," + std::to_string(minor(hstat.st_rdev));
  if (h.typeflag == lf_sparse) return std::to_string(get_number(h.real_size).value_or(-1));
  return std::to_string(static_cast<long long>(hstat.st_size));
}

// What follows the name in the long listing.
void write_line_end(const header_record& h) {
  switch (h.typeflag) {
    case lf_oldnormal:
    case lf_normal:
    case lf_chr:
    case lf_blk:
    case lf_dir:
    case lf_fifo:
    case lf_contig:
    case lf_dumpdir:
    case lf_sparse:
      std::fputc('\n', msg_file);
      break;
    case lf_symlink:
      std::fprintf(msg_file, " -> %s\n", quoted(current_link_name).c_str());
      break;
    case lf_link:
      std::fprintf(msg_file, " link to %s\n", quoted(current_link_name).c_str());
      break;
    case lf_volhdr:
      std::fputs("--Volume Header--\n", msg_file);
      break;
    case lf_multivol:
      std::fprintf(msg_file, "--Continued at byte %lld--\n",
                   static_cast<long long>(get_number(h.continuation_offset).value_or(-1)));
      break;
    case lf_names:
      std::fputs("--Mangled file names--\n", msg_file);
      break;
    default:
      std::fprintf(msg_file, " unknown file type '%s'\n", quoted(std::string(1, h.typeflag)).c_str());
  }
}

void print_long_form(const header_record& h) {
  char modes[11];
  modes[0] = type_letter(h.typeflag);
  demode(static_cast<unsigned>(hstat.st_mode), modes + 1);
  std::string day_time, year;
  format_date(hstat.st_mtime, day_time, year);
  const std::string user = owner_text(h.uname, h.uid, current_extended.uname, current_extended.uid);
  const std::string group =
      owner_text(h.gname, h.gid, current_extended.gname, current_extended.gid);
  const std::string size = size_text(h);
  const int pad = static_cast<int>(user.size() + group.size() + size.size() + 1);
  if (pad > listing_width) listing_width = pad;
  std::fprintf(msg_file, "%s %s/%s %*s%s %s %s %s", modes, user.c_str(), group.c_str(),
               listing_width - pad, "", size.c_str(), day_time.c_str(), year.c_str(),
               quoted(current_file_name).c_str());
  write_line_end(h);
}

}  // namespace

// FIXME: on an archive of small members most of the listing's own time now
// goes to read_header, which sums each header twice (both checksums), reads
// its octal fields digit by digit and copies its name; a vectorised sum
// would roughly halve the time per member.
void read_and(void (*do_something)()) {
  name_gather();
  open_archive(ar_mode_read);
  int status = status_start;
  for (;;) {
    const int previous = status;
    status = read_header();
    if (status == status_good) {
      if (!take_member(do_something)) break;
    } else if (status == status_zero) {
      userec(head);
      status = previous;  // a zero record changes nothing about the next report
      if (!f_ignorez) break;
    } else if (status == status_bad) {
      userec(head);
      report_bad_record(previous);
    } else {
      break;
    }
  }
  close_archive();
  names_notfound();
}

void list_archive() {
  saverec(&head);
  if (f_verbose) {
    if (f_verbose > 1) decode_header(head, &hstat, &head_standard, 0);
    print_header();
  }
  if (f_orvdump && head->header.typeflag == lf_dumpdir) {
    list_dump_directory();
    return;
  }
  saverec(nullptr);
  const char type = head->header.typeflag;
  const bool extended = announces_extended(head->header);
  userec(head);
  if (extended) skip_extended_headers();
  // A directory has no data records, whatever its size field says.
  if (type == lf_dir) return;
  const member_in_transfer guard(current_file_name.c_str(), hstat.st_size);
  skip_file(hstat.st_size);
}

void print_header() {
  write_record_prefix();
  if (f_verbose <= 1) {
    // Most names need no quoting, and then no copy either.
    if (has_unusual_characters(current_file_name))
      std::fputs(quoted(current_file_name).c_str(), msg_file);
    else
      std::fputs(current_file_name.c_str(), msg_file);
    std::fputc('\n', msg_file);
  } else {
    print_long_form(head->header);
  }
  flush_listing();
}

void pr_mkdir(const char* path, int length, unsigned mode) {
  if (f_verbose <= 1) return;
  char modes[11];
  modes[0] = 'd';
  demode(mode, modes + 1);
  write_record_prefix();
  const std::string shown = quoted(std::string_view(path, static_cast<std::size_t>(length)));
  std::fprintf(msg_file, "%s %*s %s\n", modes, listing_width + date_width,
               "Creating directory:", shown.c_str());
}

void demode(unsigned mode, char* text) {
  static constexpr char letters[] = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) text[bit] = (mode & (0400u >> bit)) ? letters[bit] : '-';
  text[9] = '\0';
}

namespace {

// The header writer sits below the listing and lists through its hook,
// which is set before main runs.
[[maybe_unused]] const bool hook_set = (print_header_hook = print_header, true);

}  // namespace

void list_reset_for_tests() { listing_width = initial_listing_width; }

}  // namespace kipo
