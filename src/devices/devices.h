// The device table: seven replaceable entry points through which every byte
// of the archive passes, the optional bulk capabilities of a driver set, the
// fixed wrappers rmtopen .. rmtsetmode (and rmtsize .. rmtadopt for the
// capabilities) that the record buffer and the volume change call, the name
// rules that choose a driver set for an archive name, and the driver sets
// themselves.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

// The wrappers drain the message queue of the waits, and the archive work
// that calls them shields itself with its quit sections.
#include "windows/waits.h"

namespace kipo {

// Flag bits of openptr, as the DOS file layer defines them.
inline constexpr int o_rdonly = 0x0001;
inline constexpr int o_wronly = 0x0002;
inline constexpr int o_rdwr = 0x0004;
inline constexpr int o_creat = 0x0100;
inline constexpr int o_trunc = 0x0200;
inline constexpr int o_binary = 0x8000;

// Permission given to created archives.
inline constexpr int archive_permission = 0666;

// Outcome of a bulk copy out of the archive.
struct copy_out_result {
  std::int64_t written = 0;  // bytes that reached fd
  bool read_short = false;   // the archive delivered fewer bytes than asked
  int read_error = 0;        // errno of a failed read of the archive, or 0
  int write_error = 0;       // errno of a failed write to fd, or 0
  bool unsupported = false;  // the kernel cannot copy between the two; nothing moved
};

// What a driver set may offer beyond one block per call. A medium that must
// be read and written a block at a time (a tape, a floppy, a remote archive)
// offers none of it: its set has no BulkDevice, and the record buffer then
// moves one block per call. Every entry is for a handle whose size answers
// 0 or more; for any other handle (a pipe, a terminal) only size may be
// called. Positions and counts are those that the same bytes moved by the
// seven entries would leave.
struct BulkDevice {
  // The size of the medium behind handle, in bytes, with what is written
  // behind and not yet on it counted; -1 when the medium has no size that
  // can be asked (a stream).
  std::int64_t (*size)(int handle);
  // Makes up to count bytes that follow the position readable in place,
  // reading ahead when they are not read yet, and sets *data to them. The
  // position does not move (skip moves it). *data stays valid, the bytes as
  // they were (or as the caller changed them), until the set reads or
  // writes again for any handle; skipping over them or closing the handle
  // does not end them. Returns their number: fewer than count at the end of
  // the medium, when count is more than the set reads ahead at once, or
  // after a failed read (which the next readptr of the same bytes meets
  // again); 0 when none are ready.
  std::int64_t (*peek)(int handle, std::int64_t count, const char** data);
  // Moves handle's position forward over up to count bytes, in whole units
  // of unit bytes that lie within the medium, without reading them. Returns
  // the bytes passed over; 0 leaves the position as it was.
  std::int64_t (*skip)(int handle, std::int64_t count, std::int64_t unit);
  // Copies up to count bytes from fd, at its offset, to handle at its
  // position, without passing them through the program. Returns the bytes
  // copied (both positions are then after them); when fewer, *error is the
  // errno of the failure, or 0 at the end of fd.
  std::int64_t (*copy_in)(int handle, int fd, std::int64_t count, int* error);
  // Copies up to count bytes from handle, at its position, to fd, in whole
  // units of unit bytes: of a read that stops early only the whole units are
  // written. handle then stands after the bytes written. fd must not be in
  // append mode. unsupported when the two cannot be copied between, or while
  // bytes read ahead wait in front of the position (peek hands them out
  // first); nothing moved then.
  copy_out_result (*copy_out)(int handle, int fd, std::int64_t count, std::int64_t unit);

  // The edits of an archive that is a file: the tail cut back after an early
  // end, and the new copy that a delete writes beside it.

  // The host descriptor of the file behind handle (its status, its name and
  // its attributes are those of the archive), or -1.
  int (*descriptor)(int handle);
  // The most bytes the set holds written behind for a file: a failed write
  // of them loses at most these bytes before the block that reports it.
  std::int64_t write_behind_bytes;
  // Writes what is held written behind, as far as the file takes it, and
  // returns the offset from which bytes written through the set never
  // reached the file (a write behind that failed), or the largest offset
  // when all of them did. Answers also through another descriptor of the
  // file closed last.
  std::int64_t (*written_intact)(int handle);
  // Cuts the file back to length bytes, whose last count bytes are first
  // written from bytes, and then makes it end at end (behind length) with
  // zero bytes, a hole that needs no room. The position is then the end.
  // False, nothing cut, when the bytes cannot be written or the file cut.
  bool (*cut)(int handle, std::int64_t length, const char* bytes, long count, std::int64_t end);
  // Copies the first count bytes of the file to the same offsets of fd,
  // holes kept, and makes fd count bytes long; both positions stay. False
  // with errno set when the copy failed.
  bool (*copy_prefix)(int handle, int fd, std::int64_t count);
  // Copies count bytes at offset from of the file to offset to of fd inside
  // the kernel; both positions stay. Returns the bytes copied (fewer at the
  // end of the file or after an error), or -1 when the kernel cannot copy
  // between the two at all.
  std::int64_t (*copy_range)(int handle, std::int64_t from, int fd, std::int64_t to,
                             std::int64_t count);
  // Makes fd, a file open for reading and writing, the set's file from its
  // position on, as if openptr had opened it there. Returns the handle.
  int (*adopt)(int fd);
};

// The seven entry points of one driver, and its bulk capabilities.
struct DeviceTable {
  // Opens the archive name with the o_* flags and a creation permission.
  // Returns a handle >= 0, or a negative value with errno set. Drivers that
  // cannot fail end the program themselves.
  int (*openptr)(const char* name, int flags, int mode);
  // Creates (truncates) the archive name for writing. Returns as openptr.
  int (*creatptr)(const char* name, int mode);
  // Reads at most count bytes into buffer. Returns the bytes read, fewer at
  // the end of a medium or on a stream; 0 at the end of the data; negative
  // with errno set on failure, ENOSPC meaning the end of the medium.
  long (*readptr)(int handle, char* buffer, long count);
  // Writes count bytes. Returns the bytes taken; a short count, or negative
  // with errno ENOSPC, EIO or ENXIO, says the medium is full; any other
  // negative value is a write error. A count of 0 cuts a host file at the
  // current position.
  long (*writeptr)(int handle, const char* buffer, long count);
  // Ends the use of the handle. Returns 0, or negative on failure.
  int (*closeptr)(int handle);
  // Puts the handle into the given (binary) mode. Callers ignore the result.
  int (*setmodeptr)(int handle, int mode);
  // Moves to offset from the start (whence 0), the current position (1) or
  // the end (2). Returns the new position, or -1 on failure.
  std::int64_t (*lseekptr)(int handle, std::int64_t offset, int whence);
  // The bulk capabilities, or null when the driver moves one block per call.
  const BulkDevice* bulk = nullptr;
};

extern DeviceTable device_table;  // the live table; host files at start

// Driver sets. Each driver's module defines its own set.
extern const DeviceTable host_devices;  // host files (set_dos_devices)
extern const DeviceTable aspi_devices;  // SCSI tape: /dev/ct, /dev/nrct
extern const DeviceTable dio_devices;   // floppy sectors: a:dio, b:dio
extern const DeviceTable tcp_devices;   // remote host: /dev/rsh/, /dev/rexec/, a:b:c:d
extern const DeviceTable rshd_devices;  // wait for a caller: /dev/rshd
extern const DeviceTable rsh_devices;   // connected daemon: "-" in a daemon session

// The wrappers. rmtopen and rmtcreat apply name_magic first; rmtread and
// rmtwrite drain the message queue first (drain_messages with
// ex_quit_drain: a quit message ends the program with it). Each returns what
// the live table's entry returns, except that a call a quit signal
// interrupted (EINTR: an open of a FIFO without a writer, a read that waits
// for data) drains the queue, which takes the quit, and is made again; a
// write that a signal cut short goes on with the rest after the drain, so
// that its short count never passes for a full medium.
int rmtopen(const char* name, int flags, int mode);
int rmtcreat(const char* name, int mode);
long rmtread(int handle, char* buffer, long count);
long rmtwrite(int handle, const char* buffer, long count);
int rmtclose(int handle);
std::int64_t rmtlseek(int handle, std::int64_t offset, int whence);
int rmtsetmode(int handle, int mode);

// The wrappers of the bulk capabilities: each calls the live table's entry,
// or answers as a driver without it. rmtsize: the size, or -1 (no bulk
// capability, or a stream); the others must only be called for a handle
// whose rmtsize is 0 or more. rmtpeek, rmtcopyout and rmtcopyrange drain the
// message queue first, as a read does.
std::int64_t rmtsize(int handle);
std::int64_t rmtpeek(int handle, std::int64_t count, const char** data);
std::int64_t rmtcopyin(int handle, int fd, std::int64_t count, int* error);
copy_out_result rmtcopyout(int handle, int fd, std::int64_t count, std::int64_t unit);
std::int64_t rmtskip(int handle, std::int64_t count, std::int64_t unit);
int rmtdescriptor(int handle);
std::int64_t rmtwritebehind();
std::int64_t rmtwrittenintact(int handle);
bool rmtcut(int handle, std::int64_t length, const char* bytes, long count, std::int64_t end);
bool rmtcopyprefix(int handle, int fd, std::int64_t count);
std::int64_t rmtcopyrange(int handle, std::int64_t from, int fd, std::int64_t to,
                          std::int64_t count);
int rmtadopt(int fd);

// Loads the driver set that the archive name denotes; other names leave the
// table as it is.
void name_magic(const char* name);

// One more name rule, tried after the system's own rules: names for which
// matches holds load set. Test drivers come in this way; the product adds
// none. Rules added are forgotten by devices_reset_for_tests.
void add_name_rule(bool (*matches)(std::string_view name), const DeviceTable* set);
// Loads the host file set.
void set_dos_devices();
// Loads the connected-daemon set.
void set_rsh_devices();
// When a daemon session is connected, "-" is the connection: loads the
// connected-daemon set. Called by open_archive for the archive "-".
void check_rsh_device();

// Filler entries. errfcn: "Unsupported function called, exiting\n" on stderr,
// status 1. nullfcn: does nothing, returns 0. fakeopen, fakecreat: return 129.
[[noreturn]] std::int64_t errfcn(int handle, std::int64_t offset, int whence);
int nullfcn(int handle, int mode);
int fakeopen(const char* name, int flags, int mode);
int fakecreat(const char* name, int mode);

// The host file functions. Regular files opened through host_open or
// host_creat are written behind in runs of blocks; positions, counts and
// errors stay those of one call per block.
int host_open(const char* name, int flags, int mode);
int host_creat(const char* name, int mode);
long host_read(int handle, char* buffer, long count);
long host_write(int handle, const char* buffer, long count);
int host_close(int handle);
int host_setmode(int handle, int mode);
std::int64_t host_lseek(int handle, std::int64_t offset, int whence);

// The host file set's bulk capabilities (BulkDevice says what each does).
std::int64_t host_size(int handle);
std::int64_t host_peek(int handle, std::int64_t count, const char** data);
std::int64_t host_copy_in(int handle, int fd, std::int64_t count, int* error);
copy_out_result host_copy_out(int handle, int fd, std::int64_t count, std::int64_t unit);
std::int64_t host_skip(int handle, std::int64_t count, std::int64_t unit);
int host_descriptor(int handle);
std::int64_t host_written_intact(int handle);
bool host_cut(int handle, std::int64_t length, const char* bytes, long count, std::int64_t end);
bool host_copy_start(int handle, int fd, std::int64_t count);
std::int64_t host_copy_between(int handle, std::int64_t from, int fd, std::int64_t to,
                               std::int64_t count);
int host_adopt(int fd);

// The most bytes the host file set holds written behind for a file.
inline constexpr std::int64_t host_write_behind_bytes = 256 << 10;

// Restores the host file set and forgets the host files' caches (unit tests).
void devices_reset_for_tests();
// Forgets the name rules that tests added (part of devices_reset_for_tests).
void name_rules_reset_for_tests();

}  // namespace kipo
