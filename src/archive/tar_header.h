// The 512-byte records of the archive: the header record with its fields, the
// extended sparse record, the type characters, and the small templates through
// which every module reads and writes the character arrays of a header. No
// offset or width of a field is written anywhere else: a field is named, and
// its size comes from its array.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kipo {

inline constexpr std::size_t recordsize = 512;          // bytes of one record
inline constexpr std::size_t namsiz = 100;              // the name and linkname fields
inline constexpr std::size_t tunmlen = 32;              // the uname and gname fields
inline constexpr std::size_t sparses_in_hdr = 4;        // map entries in a header
inline constexpr std::size_t sparses_in_extended = 21;  // map entries in an extended record

// The magic of the new format: "ustar", two spaces and a NUL.
inline constexpr char tmagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
// The magic and version of the later standard format: "ustar", NUL, "00".
// Its headers hold a name prefix where this format keeps its own fields.
inline constexpr char posix_magic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};

// Type characters of the typeflag field.
inline constexpr char lf_oldnormal = '\0';  // regular file, old format
inline constexpr char lf_normal = '0';      // regular file
inline constexpr char lf_link = '1';        // hard link to linkname; no data
inline constexpr char lf_symlink = '2';     // symbolic link to linkname
inline constexpr char lf_chr = '3';         // character device
inline constexpr char lf_blk = '4';         // block device
inline constexpr char lf_dir = '5';         // directory; no data whatever size says
inline constexpr char lf_fifo = '6';        // FIFO
inline constexpr char lf_contig = '7';      // contiguous file
inline constexpr char lf_dumpdir = 'D';     // directory of an incremental dump
inline constexpr char lf_longlink = 'K';    // long link name of the next header
inline constexpr char lf_longname = 'L';    // long member name of the next header
inline constexpr char lf_multivol = 'M';    // continuation of a member of the previous volume
inline constexpr char lf_names = 'N';       // list of mangled names
inline constexpr char lf_sparse = 'S';      // sparse file
inline constexpr char lf_volhdr = 'V';      // volume label
// Records of other archivers that hold no member of their own.
inline constexpr char lf_extended = 'x';    // extended records for the next member
inline constexpr char lf_global = 'g';      // extended records for every later member
inline constexpr char lf_acl = 'A';         // access control list of the next member
inline constexpr char lf_ext_old = 'X';     // extended attributes of the next member

// The name given to long-name and long-link-name headers.
inline constexpr const char* longlink_name = "././@LongLink";

// One entry of a sparse map: where a stored fragment lies in the file.
struct sparse_entry {
  char sparse_offset[12];  // offset of the fragment in the file
  char sparse_length[12];  // bytes of the fragment
};

// The header record of a member.
struct header_record {
  char name[namsiz];                        // member name; byte 99 always NUL
  char mode[8];                             // file mode, type bits included (new format)
  char uid[8];                              // user id
  char gid[8];                              // group id
  char size[12];                            // bytes of member data
  char mtime[12];                           // modification time, seconds since 1970
  char chksum[8];                           // checksum: six digits, NUL, space
  char typeflag;                            // lf_* type character
  char linkname[namsiz];                    // link target
  char magic[8];                            // tmagic in the new format, zero in the old
  char uname[tunmlen];                      // owner name (new format)
  char gname[tunmlen];                      // group name, "DOS----" .. "DOS-ash" (new format)
  char devmajor[8];                         // major device number
  char devminor[8];                         // minor device number
  char atime[12];                           // access time (incremental dumps)
  char ctime[12];                           // status-change time (incremental dumps)
  char continuation_offset[12];             // type M: bytes of the member on earlier volumes
  char reserved1[5];                        // zero
  sparse_entry sparse_map[sparses_in_hdr];  // first fragments of a sparse member
  char is_extended;                         // non-zero: an extended sparse record follows
  char real_size[12];                       // the real size of a sparse member
  char reserved2[17];                       // zero
};
static_assert(sizeof(header_record) == recordsize);

// The extended sparse record that follows a header whose is_extended is set.
struct extended_record {
  sparse_entry sparse_map[sparses_in_extended];  // further fragments
  char is_extended;                              // non-zero: another extended record follows
  char reserved[7];                              // zero
};
static_assert(sizeof(extended_record) == recordsize);

// The header record as the later standard format lays it out: the fields
// up to devminor are those of header_record; the rest is the name prefix.
struct posix_header_record {
  char common[345];  // name .. devminor, as in header_record
  char prefix[155];  // directories in front of name, joined with "/"
  char pad[12];      // zero
};
static_assert(sizeof(posix_header_record) == recordsize);

// One record of the archive, seen as raw bytes, a header (in this format or
// the later standard's) or an extended sparse record.
union record {
  char charptr[recordsize];
  header_record header;
  posix_header_record posix;
  extended_record ext_hdr;
};
static_assert(sizeof(record) == recordsize);

// Writes value into field as octal digits, right-aligned and padded with
// spaces, followed by a space at width - 2; width 8 gives the 8-byte form
// (byte 7 untouched), width 13 the 12-byte form (bytes 0..11). Returns false,
// leaving the field untouched, when the value is negative or needs more
// digits than the form holds (6 or 11).
[[nodiscard]] bool to_oct(std::int64_t value, int width, char* field);

// The value of an octal field of 8 bytes (width 8) or 12 bytes (width 13):
// leading white space skipped, then octal digits, which must end in NUL,
// white space or the end of the field. Returns -1 for a blank or malformed
// field. Never reads beyond the field.
std::int64_t from_oct(int width, const char* field);

// The value of a numeric field of size bytes in either form that archivers
// write: octal digits as from_oct reads them, or base 256 (first byte 0x80
// and the value big-endian in the bytes after it; negative values have the
// first byte 0xff and are two's complement over the whole field; in
// general the field less its top bit is a signed big-endian number). Empty
// (no value: a blank or malformed octal field, or a base-256 value beyond
// 64 bits) when it cannot be read either way. Never reads beyond the field.
std::optional<std::int64_t> from_number(const char* field, std::size_t size);

// The value of a numeric field in either form (see from_number).
template <std::size_t N>
std::optional<std::int64_t> get_number(const char (&field)[N]) {
  return from_number(field, N);
}

// True when header carries the magic of the later standard format, whose
// bytes 345..499 are the name prefix and nothing else.
inline bool has_posix_magic(const header_record& header) {
  return std::memcmp(header.magic, posix_magic, sizeof header.magic) == 0;
}

// The to_oct width of a numeric field of N bytes.
template <std::size_t N>
constexpr int octal_width() {
  static_assert(N == 8 || N == 12, "numeric fields are 8 or 12 bytes");
  return N == 8 ? 8 : 13;
}

// The largest value a numeric field of N bytes holds.
template <std::size_t N>
constexpr std::int64_t octal_max() {
  return N == 8 ? 0777777 : 077777777777;
}

// True when value can be stored in a numeric field of N bytes.
template <std::size_t N>
constexpr bool octal_fits(std::int64_t value) {
  return value >= 0 && value <= octal_max<N>();
}

// Writes value into a numeric field in its form (see to_oct). Returns false,
// field untouched, when the value does not fit.
template <std::size_t N>
[[nodiscard]] bool put_octal(char (&field)[N], std::int64_t value) {
  return to_oct(value, octal_width<N>(), field);
}

// The default format's numbers. A value that the octal form cannot hold is
// stored as other archivers store it: an 8-byte field takes seven digits
// and its NUL, and beyond the digits a field holds the value in base 256,
// big-endian in all bytes but the first, which is 0x80; a negative value is
// the two's complement of the whole field, its first byte 0xFF. Values that
// fit the octal form are written exactly as put_octal writes them.

// The least and the largest value of base 256 in a field of N bytes: the
// bytes after the first, as far as 64 bits reach.
template <std::size_t N>
constexpr std::int64_t base256_max() {
  return N - 1 >= 8 ? INT64_MAX : (std::int64_t{1} << (8 * (N - 1))) - 1;
}
template <std::size_t N>
constexpr std::int64_t base256_min() {
  return N - 1 >= 8 ? INT64_MIN : -(std::int64_t{1} << (8 * (N - 1)));
}

// The largest value of an 8-byte field's seven digits and NUL.
inline constexpr std::int64_t seven_digits_max = 07777777;

// True when value can be stored in a numeric field of N bytes in the
// default format.
template <std::size_t N>
constexpr bool number_fits(std::int64_t value) {
  return value >= base256_min<N>() && value <= base256_max<N>();
}

// Writes value into field in base 256 (see above). Precondition: the value
// lies within base256_min and base256_max of a field of width bytes.
void to_base256(std::int64_t value, std::size_t width, char* field);

// Writes value into a numeric field in the default format: the octal form
// when it holds the value, else seven digits and NUL for an 8-byte field,
// else base 256. Returns false, field untouched, when not even base 256
// holds it.
template <std::size_t N>
[[nodiscard]] bool put_number(char (&field)[N], std::int64_t value) {
  if (octal_fits<N>(value))
    return put_octal(field, value);
  if (N == 8 && value >= 0 && value <= seven_digits_max) {
    (void)to_oct(value, octal_width<N>() + 1, field);  // seven digits and a space
    field[N - 1] = '\0';
    return true;
  }
  if (!number_fits<N>(value))
    return false;
  to_base256(value, N, field);
  return true;
}

// The value of a numeric field, or -1 when blank or malformed.
template <std::size_t N>
std::int64_t get_octal(const char (&field)[N]) {
  return from_oct(octal_width<N>(), field);
}

// Copies text into a text field, NUL-padded; text longer than the field is
// cut at N bytes (no terminator then). Returns the bytes copied.
template <std::size_t N>
std::size_t put_text(char (&field)[N], std::string_view text) {
  const std::size_t n = std::min(text.size(), N);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
  return n;
}

// The text of a field: up to its first NUL, or all N bytes.
template <std::size_t N>
std::string get_text(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : N;
  return std::string(field, n);
}

// True when the field holds exactly text followed by a NUL (or text fills it).
template <std::size_t N>
bool text_equals(const char (&field)[N], std::string_view text) {
  return text.size() <= N && std::memcmp(field, text.data(), text.size()) == 0 &&
         (text.size() == N || field[text.size()] == '\0');
}

}  // namespace kipo
