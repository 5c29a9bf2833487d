// Header records: the numeric fields and the checksum, and the writer side
// that creates, long names and volume labels use (the reader side is in
// header_read.cpp). A value that the octal digits of its field cannot hold
// goes in base 256 in the default format, as other archivers store it; the
// old format refuses it instead of storing its low digits: a cut size or
// time would make the archive lie about the member.
#include "archive/header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "archive/buffer.h"
#include "core/port.h"
#include "core/tar.h"
#include "dos/dosstat.h"

namespace kipo {

record* head = nullptr;
struct stat hstat {};
int head_standard = 0;
std::string current_file_name;
std::string current_link_name;
void (*print_header_hook)() = nullptr;

namespace {

// One notice per run for names stripped of a drive or of leading slashes.
bool stripped_notice_given = false;

bool is_octal_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The name as stored: without a drive letter and leading slashes unless -P.
const char* stored_name(const char* name) {
  if (f_absolute_paths) return name;
  if (name[0] != '\0' && name[1] == ':') {
    name += 2;
    if (!stripped_notice_given) {
      stripped_notice_given = true;
      msg("Removing drive spec from names in the archive");
    }
  }
  while (*name == '/') {
    ++name;
    if (!stripped_notice_given) {
      stripped_notice_given = true;
      msg("Removing leading / from absolute path names in the archive.");
    }
  }
  return name;
}

// Checks one value against its field; a refusal names the member and field
// when a name is given.
template <std::size_t N>
bool check_fits(const char (&)[N], std::int64_t value, const char* name, const char* what) {
  if (field_holds<N>(value)) return true;
  if (name)
    msg("%s: %s %lld does not fit in the archive header; not dumped", name, what,
        static_cast<long long>(value));
  return false;
}

// True when every number of st that start_header stores fits its field;
// with a name, the first that does not is reported.
bool check_status(const char* name, const struct stat& st) {
  const header_record h{};
  bool fits = check_fits(h.uid, st.st_uid, name, "user id") &&
              check_fits(h.gid, st.st_gid, name, "group id") &&
              check_fits(h.size, st.st_size, name, "size") &&
              check_fits(h.mtime, st.st_mtime, name, "modification time");
  if (fits && f_orvdump)
    fits = check_fits(h.atime, st.st_atime, name, "access time") &&
           check_fits(h.ctime, st.st_ctime, name, "status change time");
  return fits;
}

// Fills the numeric and owner fields of a zeroed header from st.
void fill_status(header_record& h, const struct stat& st) {
  const std::int64_t mode = st.st_mode & (f_oldarch ? 07777 : 0177777);
  bool ok = put_field(h.mode, mode) && put_field(h.uid, st.st_uid) && put_field(h.gid, st.st_gid) &&
            put_field(h.size, st.st_size) && put_field(h.mtime, st.st_mtime);
  if (f_orvdump) ok = ok && put_field(h.atime, st.st_atime) && put_field(h.ctime, st.st_ctime);
  (void)ok;  // check_status has checked every value
  if (!f_oldarch) {
    h.typeflag = lf_normal;
    std::memcpy(h.magic, tmagic, sizeof h.magic);
    dos_finduname(h.uname, static_cast<int>(st.st_uid));
    dos_findgname(h.gname, static_cast<int>(st.st_gid));
  }
}

}  // namespace

bool to_oct(std::int64_t value, int width, char* field) {
  const int digits = width - 2;
  if (value < 0 || digits < 1 || digits > 20 || (value >> (3 * digits)) != 0) return false;
  field[width - 2] = ' ';
  int pos = width - 3;
  do {
    field[pos--] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  } while (pos >= 0 && value != 0);
  while (pos >= 0) field[pos--] = ' ';
  return true;
}

void to_base256(std::int64_t value, std::size_t width, char* field) {
  // Big-endian two's complement over the whole field: the shift keeps the
  // sign, so a negative value fills the bytes above its own with 0xFF.
  std::int64_t rest = value;
  for (std::size_t at = width - 1; at > 0; --at) {
    field[at] = static_cast<char>(rest & 0xff);
    rest >>= 8;
  }
  field[0] = value < 0 ? '\xff' : '\x80';
}

std::int64_t from_oct(int width, const char* field) {
  // An 8-byte field is read whole; a 12-byte field is read with width 13,
  // and the byte after it belongs to the next field.
  const int n = width > 8 ? width - 1 : width;
  int i = 0;
  while (i < n && is_octal_space(field[i])) ++i;
  if (i == n) return -1;
  std::int64_t value = 0;
  while (i < n && field[i] >= '0' && field[i] <= '7') value = value * 8 + (field[i++] - '0');
  if (i < n && field[i] != '\0' && !is_octal_space(field[i])) return -1;
  return value;
}

record_sums header_checksums(const record& rec) {
  // Every header read is summed twice over, so the sums go eight bytes at a
  // time. A signed sum differs from the unsigned one by 256 for every byte
  // of 128 or more.
  constexpr std::uint64_t low_bytes = 0x00ff00ff00ff00ffULL;
  constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  std::uint64_t lanes = 0;  // four 16-bit sums of byte pairs; 64 words fit
  std::uint64_t highs = 0;  // eight byte counts of high bits; 64 words fit
  for (std::size_t at = 0; at < recordsize; at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, rec.charptr + at, sizeof word);
    lanes += (word & low_bytes) + ((word >> 8) & low_bytes);
    highs += (word & high_bits) >> 7;
  }
  std::int64_t total = static_cast<std::int64_t>((lanes & 0xffff) + ((lanes >> 16) & 0xffff) +
                                                 ((lanes >> 32) & 0xffff) + (lanes >> 48));
  // The counts reach 512 together: they are added in 16-bit lanes, where a
  // byte-wide sum would wrap and carry.
  const std::uint64_t high_pairs = (highs & low_bytes) + ((highs >> 8) & low_bytes);
  std::int64_t high = static_cast<std::int64_t>((high_pairs * 0x0001000100010001ULL) >> 48);
  // The chksum field counts as eight spaces.
  for (const char c : rec.header.chksum) {
    const auto byte = static_cast<unsigned char>(c);
    total -= byte;
    high -= byte >> 7;
  }
  const std::int64_t spaces = ' ' * static_cast<std::int64_t>(sizeof rec.header.chksum);
  return {total + spaces, total - 256 * high + spaces};
}

bool numbers_in_base256() { return !f_oldarch; }

bool status_fits(const struct stat& st) { return check_status(nullptr, st); }

record* start_header(const char* name, const struct stat& st) {
  name = stored_name(name);
  if (!check_status(name, st)) return nullptr;
  if (std::strlen(name) >= namsiz && !write_long(name, lf_longname)) return nullptr;
  record* const rec = findrec();
  if (!rec) return nullptr;
  std::memset(rec, 0, sizeof *rec);
  current_file_name = name;
  put_text(rec->header.name, name);
  rec->header.name[namsiz - 1] = '\0';
  fill_status(rec->header, st);
  return rec;
}

void finish_header(record* header) {
  header_record& h = header->header;
  std::memset(h.chksum, ' ', sizeof h.chksum);
  const std::int64_t sum = header_checksums(*header).unsigned_sum;
  (void)to_oct(sum, octal_width<sizeof h.chksum>(), h.chksum);  // at most 130560
  h.chksum[6] = '\0';
  userec(header);
  if (f_verbose) {
    head = header;
    head_standard = !f_oldarch;
    if (print_header_hook) print_header_hook();
  }
}

bool write_long(std::string_view name, char type) {
  struct stat zero {};
  zero.st_size = static_cast<off_t>(name.size() + 1);
  record* const header = start_header(longlink_name, zero);
  if (!header) return false;
  header->header.typeflag = type;
  finish_header(header);
  const std::string text(name);  // with its NUL
  const char* from = text.c_str();
  archive_pieces pieces(static_cast<std::int64_t>(text.size() + 1));
  while (char* const room = pieces.next()) {
    const auto piece = static_cast<std::size_t>(pieces.size());
    std::memcpy(room, from, piece);
    // The free records behind the name are zero.
    std::memset(room + piece, 0, static_cast<std::size_t>(endofrecs()->charptr - room) - piece);
    from += piece;
  }
  return true;
}

void write_eot() {
  record* const rec = findrec();
  if (!rec) return;
  std::memset(rec, 0, static_cast<std::size_t>(endofrecs() - rec) * recordsize);
  userec(rec);
}

void write_volume_label(record* rec, std::string_view label) {
  std::memset(rec, 0, sizeof *rec);
  put_text(rec->header.name, label);
  rec->header.name[namsiz - 1] = '\0';
  current_file_name = std::string(label);
  rec->header.typeflag = lf_volhdr;
  (void)put_field(rec->header.mtime, std::time(nullptr));
  finish_header(rec);
}

std::string volume_label_text(int volume) {
  std::string label = f_volhdr ? f_volhdr : "";
  if (f_multivol) label += " Volume " + std::to_string(volume);
  return label;
}

void header_reset_for_tests() {
  header_read_reset_for_tests();
  stripped_notice_given = false;
  head = nullptr;
  hstat = {};
  head_standard = 0;
  current_file_name.clear();
  current_link_name.clear();
}

}  // namespace kipo
