// Encoding and decoding of header records: the writer side (start_header,
// finish_header, write_long, write_eot, volume labels) and the reader side
// (read_header with the long-name records, decode_header), and the header in
// hand that the reading loop and the commands share.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/extended.h"
#include "archive/tar_header.h"

namespace kipo {

extern record* head;                   // the header in hand, in the buffer
extern struct stat hstat;              // file status decoded from it, or of the file being added
extern int head_standard;              // 1 when the header in hand carries owner names
extern std::string current_file_name;  // member name of the header in hand, long name applied
extern std::string current_link_name;  // link name of the header in hand, long name applied
extern extended_values current_extended;  // what extended headers say of the header in hand

// Writes the listing line of the header in hand: print_header of the
// listing, which sits above the header writer and sets it before main runs.
// finish_header calls it under -v; while it is null nothing is listed.
extern void (*print_header_hook)();

// The two checksums of a record, the chksum field counted as eight spaces.
struct record_sums {
  std::int64_t unsigned_sum;  // bytes as 0..255
  std::int64_t signed_sum;    // bytes as -128..127
};
record_sums header_checksums(const record& rec);

// True when numbers that the octal form cannot hold go in base 256: in the
// default format, not in the old one (-o), whose readers know only digits.
bool numbers_in_base256();

// True when value can be stored in a numeric field of N bytes in the
// format of the run.
template <std::size_t N>
bool field_holds(std::int64_t value) {
  return numbers_in_base256() ? number_fits<N>(value) : octal_fits<N>(value);
}

// Writes value into a numeric field in the format of the run (put_number,
// or put_octal under -o). Returns false, field untouched, when it does not
// fit.
template <std::size_t N>
[[nodiscard]] bool put_field(char (&field)[N], std::int64_t value) {
  return numbers_in_base256() ? put_number(field, value) : put_octal(field, value);
}

// True when every number of st that start_header stores fits its field in
// the format of the run. Says nothing.
bool status_fits(const struct stat& st);

// Starts the header of a member: strips a drive letter and leading "/" from
// name unless -P (one notice per run), writes a long-name record first when
// the stored name has 100 characters or more, then takes the next free
// record of the buffer, zeroes it and fills name, mode, uid, gid, size,
// mtime (atime, ctime under -G/-g), and in the new format typeflag '0',
// magic, uname and gname. current_file_name = the stored name. The caller
// sets what its member type needs, then calls finish_header.
// Returns the record, or null after a message naming the field when a value
// of st does not fit its field (see status_fits; under -o a negative value
// or one of too many digits): nothing is written then, and the member must
// not be added (count it in errors).
record* start_header(const char* name, const struct stat& st);

// Stores the checksum, releases the record to the buffer (userec) and under
// -v lists it (print_header_hook).
void finish_header(record* header);

// Writes a long-name header of type lf_longname or lf_longlink and the
// records holding name and its NUL. The following header then holds only the
// first 99 characters. Returns false, nothing written, when the header
// cannot be started (see start_header).
bool write_long(std::string_view name, char type);

// Ends the archive: the next free record and every following record of the
// current block become zero. The block itself is written by close_archive.
void write_eot();

// Fills rec as a volume label (type 'V', name = label, mtime = now) and
// finishes it; current_file_name = the label. Precondition: the label has at
// most 99 characters.
void write_volume_label(record* rec, std::string_view label);

// The label expected and written under -V: the -V text, or with -M
// "%s Volume %d" with the text and volume.
std::string volume_label_text(int volume);

// Reads the next header of the archive into head. Returns -1 at the end of
// the archive data, 0 for a record that is no usable header (its checksum
// does not match, or a number the member needs cannot be read or is no
// possible size), 1 for a valid header (head not yet released;
// current_file_name, current_link_name, current_extended and hstat.st_size
// set), 2 for a zero record. The records that only qualify the next header
// are consumed here and applied to it: long names ('L', 'K') and extended
// headers ('x', 'g'). The name is, first to last: an extended path, a long
// name, the header's own name field (all 100 bytes when no NUL ends it,
// behind the name prefix and a "/" in the later standard format). A
// directory of the old format (type NUL or '0', name ending in "/") has no
// data, whatever its size says, nor has a hard link. An archive that ends
// inside an extended header ends the run (status ex_badarch) after
// "Unexpected EOF on archive file".
int read_header();

// Takes text as the long name ('L') or long link name ('K') of the next
// header that read_header reads, as if read_header had read its record
// (for readers that take those records themselves).
void note_long_name(char type, std::string text);

// The modification time of the header in hand: its extended value, else its
// mtime field (-1 when that cannot be read).
std::int64_t member_mtime(const header_record& header);

// Fills mode (permission bits only), mtime (atime, ctime under -G/-g), owner
// ids and device number of st from header, numbers in either form, the
// extended values of the header read last over the fields; *standard = 1
// for the new format, 0 for the old. With want_owner 0 a new-format header
// leaves the owner ids of st as they are.
void decode_header(const record* header, struct stat* st, int* standard, int want_owner);

// Resets the header writer's one-time notices and the reader's pending long
// names and extended values (unit tests).
void header_reset_for_tests();
// The reader's part of it.
void header_read_reset_for_tests();

}  // namespace kipo
