// Header records, the reader side: the numbers of a header in either form
// (octal digits or base 256), the records that qualify the next header
// (long names, extended headers), the name, size and checks of a member's
// header, and the decoding of its status. The reading loop, compare, update
// and delete read headers through here. An archive is outside input: a
// header whose numbers the member needs cannot be read, or whose size is no
// size, is no header, so that its data are never taken for something else.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "archive/buffer.h"
#include "archive/header.h"
#include "core/port.h"
#include "core/tar.h"
#include "windows/kipo.h"

namespace kipo {

extended_values current_extended;

namespace {

// Long names announced by 'L' and 'K' records, waiting for their header.
std::string pending_long_name;
std::string pending_long_link;
bool have_long_name = false;
bool have_long_link = false;

// A long name longer than this is kept only this far: no host path is that
// long, and a damaged size field must not make the reader hold the archive.
constexpr std::int64_t long_name_keep = 1 << 20;

// Copies size bytes that follow a long-name header into text, releasing
// their records. Stops with a message when the archive ends first.
void read_long_text(std::int64_t size, std::string& text) {
  text.clear();
  read_member_text(size, text, long_name_keep);
  // The name ends at its NUL; data without one end where they end.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
}

}  // namespace

std::optional<std::int64_t> from_number(const char* field, std::size_t size) {
  const auto first = static_cast<unsigned char>(field[0]);
  if ((first & 0x80) == 0) {
    const std::int64_t value =
        from_oct(size > 8 ? static_cast<int>(size) + 1 : static_cast<int>(size), field);
    if (value < 0) return std::nullopt;
    return value;
  }
  // Base 256: the field less its top bit is a signed big-endian number, so
  // 0x80 starts a positive value and 0xff a negative one.
  std::int64_t value =
      (first & 0x40) ? std::int64_t{first & 0x7f} - 0x80 : std::int64_t{first & 0x7f};
  for (std::size_t at = 1; at < size; ++at) {
    const auto byte = static_cast<unsigned char>(field[at]);
    if (__builtin_mul_overflow(value, 256, &value) || __builtin_add_overflow(value, byte, &value))
      return std::nullopt;
  }
  return value;
}

namespace {

// The largest size a member can have: its records must still be countable.
constexpr std::int64_t largest_size = INT64_MAX - static_cast<std::int64_t>(recordsize);

// Long names and extended headers longer than these are kept only this far.
constexpr std::size_t extended_keep = 16 << 20;

bool is_long_name_type(char type) { return type == lf_longname || type == lf_longlink; }
bool is_extended_type(char type) { return type == lf_extended || type == lf_global; }

// The size field of a header; empty when it cannot be read or is no size.
std::optional<std::int64_t> size_field(const header_record& h) {
  const auto size = get_number(h.size);
  if (!size || *size < 0 || *size > largest_size) return std::nullopt;
  return size;
}

// The name as the header's own fields hold it: all 100 bytes of name when
// no NUL ends it, and in the later standard format behind a non-empty
// prefix and a "/".
void take_header_name(const record& rec, std::string& name) {
  const header_record& h = rec.header;
  if (has_posix_magic(h) && rec.posix.prefix[0] != '\0') {
    name = get_text(rec.posix.prefix);
    name += '/';
    name += get_text(h.name);
    return;
  }
  const void* nul = std::memchr(h.name, '\0', sizeof h.name);
  const std::size_t n =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - h.name) : sizeof h.name;
  name.assign(h.name, n);
}

// The text of the extended header just released (size bytes), taken as its
// type says. The archive ending inside it ends the run as inside a member.
void read_extended_header(char type, std::int64_t size, const std::string& name) {
  // One buffer for every header read: some archivers write one before each
  // member, and the reading of their archives need not allocate for each.
  static std::string text;
  text.clear();
  if (!read_member_text(size, text, extended_keep)) FakeExit(ex_badarch);
  take_extended_header(type, text, name);
}

// True when every number of the header that the member needs can be read
// (those that extended values stand in for need not be): mode, owner ids,
// time, and the device numbers of a device in a format that has them.
bool numbers_readable(const header_record& h, const extended_values& ext) {
  if (!get_number(h.mode)) return false;
  if (!ext.uid && !get_number(h.uid)) return false;
  if (!ext.gid && !get_number(h.gid)) return false;
  if (!ext.mtime && !get_number(h.mtime)) return false;
  const bool has_devices = std::memcmp(h.magic, tmagic, sizeof h.magic) == 0 || has_posix_magic(h);
  if (has_devices && (h.typeflag == lf_chr || h.typeflag == lf_blk))
    return get_number(h.devmajor) && get_number(h.devminor);
  return true;
}

// The member's size: none for a hard link or a directory of the old format,
// else the extended value or the header's field. Empty when that is no size.
std::optional<std::int64_t> member_size(const header_record& h, const extended_values& ext) {
  if (h.typeflag == lf_link) return 0;
  const bool old_directory = (h.typeflag == lf_oldnormal || h.typeflag == lf_normal) &&
                             !current_file_name.empty() && current_file_name.back() == '/';
  if (ext.size_unreadable) return std::nullopt;
  std::optional<std::int64_t> size = ext.size ? ext.size : size_field(h);
  if (!size || *size > largest_size) return std::nullopt;
  return old_directory ? 0 : size;
}

// Sets the names, size and extended values of a member's header from the
// records that stood before it. Returns read_header's status for it.
int take_member_header(const record& rec) {
  const header_record& h = rec.header;
  current_extended = extended_for_member();
  // An empty long name names nothing; the header's own field serves then.
  if (current_extended.path)
    current_file_name = *current_extended.path;
  else if (have_long_name && !pending_long_name.empty())
    current_file_name = pending_long_name;
  else
    take_header_name(rec, current_file_name);
  if (current_extended.linkpath)
    current_link_name = *current_extended.linkpath;
  else if (have_long_link && !pending_long_link.empty())
    current_link_name = pending_long_link;
  else
    current_link_name = get_text(h.linkname);
  have_long_name = have_long_link = false;
  pending_long_name.clear();
  pending_long_link.clear();
  const std::optional<std::int64_t> size = member_size(h, current_extended);
  if (!size || !numbers_readable(h, current_extended)) return 0;
  hstat.st_size = static_cast<off_t>(*size);
  return 1;
}

}  // namespace

int read_header() {
  for (;;) {
    record* const rec = findrec();
    if (!rec) return -1;
    head = rec;
    const header_record& h = rec->header;
    const std::int64_t recorded = get_octal(h.chksum);
    const record_sums sums = header_checksums(*rec);
    if (sums.unsigned_sum == 256) {
      drop_member_extended();
      return 2;
    }
    // A malformed field reads as -1, which a signed sum can reach.
    if (recorded < 0 || (recorded != sums.unsigned_sum && recorded != sums.signed_sum)) {
      drop_member_extended();
      return 0;
    }
    const char type = h.typeflag;
    if (!is_long_name_type(type) && !is_extended_type(type)) return take_member_header(*rec);
    const std::optional<std::int64_t> size = size_field(h);
    if (!size) {
      drop_member_extended();
      return 0;
    }
    const std::string name = get_text(h.name);
    userec(rec);
    if (is_extended_type(type)) {
      read_extended_header(type, *size, name);
    } else {
      const bool is_name = type == lf_longname;
      read_long_text(*size, is_name ? pending_long_name : pending_long_link);
      (is_name ? have_long_name : have_long_link) = true;
    }
  }
}

void note_long_name(char type, std::string text) {
  if (type == lf_longname) {
    pending_long_name = std::move(text);
    have_long_name = true;
  } else {
    pending_long_link = std::move(text);
    have_long_link = true;
  }
}

std::int64_t member_mtime(const header_record& header) {
  if (current_extended.mtime) return current_extended.mtime->tv_sec;
  return get_number(header.mtime).value_or(-1);
}

namespace {

// The device number of a device member: its major and minor numbers, each
// at the host's full width (create writes them so), not packed into 16 bits.
dev_t header_device(const header_record& h) {
  const auto part = [](std::optional<std::int64_t> v) {
    return static_cast<unsigned>(std::clamp<std::int64_t>(v.value_or(0), 0, 0xffffffff));
  };
  return makedev(part(get_number(h.devmajor)), part(get_number(h.devminor)));
}

// The owner ids of header, extended values over the fields.
void decode_owner(const header_record& h, struct stat* st) {
  st->st_uid = static_cast<uid_t>(current_extended.uid ? *current_extended.uid
                                                       : get_number(h.uid).value_or(-1));
  st->st_gid = static_cast<gid_t>(current_extended.gid ? *current_extended.gid
                                                       : get_number(h.gid).value_or(-1));
}

}  // namespace

void decode_header(const record* header, struct stat* st, int* standard, int want_owner) {
  const header_record& h = header->header;
  // A malformed mode would read as -1, that is every set-id bit: none then.
  const std::int64_t mode = get_number(h.mode).value_or(0);
  st->st_mode = static_cast<mode_t>(mode & 07777);
  if (current_extended.mtime) {
    st->st_mtim = *current_extended.mtime;
  } else {
    st->st_mtim = timespec{};
    st->st_mtime = static_cast<time_t>(get_number(h.mtime).value_or(-1));
  }
  const bool own_format = std::memcmp(h.magic, tmagic, sizeof h.magic) == 0;
  // The access and status-change times stand where the later standard
  // format keeps its name prefix.
  if (f_orvdump && !has_posix_magic(h)) {
    st->st_atime = static_cast<time_t>(get_number(h.atime).value_or(-1));
    st->st_ctime = static_cast<time_t>(get_number(h.ctime).value_or(-1));
  }
  if (own_format) {
    *standard = 1;
    if (want_owner) decode_owner(h, st);
    if (h.typeflag == lf_chr || h.typeflag == lf_blk) st->st_rdev = header_device(h);
  } else {
    // The later standard format keeps the owner and group names where this
    // format does; only older formats lack them.
    *standard = has_posix_magic(h) ? 1 : 0;
    decode_owner(h, st);
    // Archives of the later standard format carry device numbers at the
    // same place; older formats leave the fields empty.
    st->st_rdev =
        has_posix_magic(h) && (h.typeflag == lf_chr || h.typeflag == lf_blk) ? header_device(h) : 0;
  }
}

void header_read_reset_for_tests() {
  extended_reset_for_tests();
  current_extended = extended_values{};
  pending_long_name.clear();
  pending_long_link.clear();
  have_long_name = have_long_link = false;
}

}  // namespace kipo
