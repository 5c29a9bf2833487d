// The device table: seven replaceable entry points through which every byte
// of the archive passes, the fixed wrappers rmtopen .. rmtsetmode that the
// record buffer and the volume change call, the name rules that choose a
// driver set for an archive name, and the driver sets themselves.
#pragma once

#include <cstdint>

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

// The seven entry points of one driver.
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

// Loads the driver set that the archive name denotes; other names leave the
// table as it is.
void name_magic(const char* name);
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
// host_creat are read ahead and written behind in runs of blocks; positions,
// counts and errors stay those of one call per block.
int host_open(const char* name, int flags, int mode);
int host_creat(const char* name, int mode);
long host_read(int handle, char* buffer, long count);
long host_write(int handle, const char* buffer, long count);
int host_close(int handle);
int host_setmode(int handle, int mode);
std::int64_t host_lseek(int handle, std::int64_t offset, int whence);

// True when the live table is the host file set and handle is a regular
// file, so that positions can be sought and the size asked.
bool host_regular_file(int handle);
// The size of the regular file behind handle, or -1.
std::int64_t host_file_size(int handle);
// Copies up to count bytes from fd (at its offset) to handle (at its
// position) inside the kernel. Returns the bytes copied; when fewer, *error
// is the errno of the failure or 0 at the end of fd (EXDEV/EINVAL/ENOSYS
// mean the kernel cannot copy between these two).
std::int64_t host_copy_in(int handle, int fd, std::int64_t count, int* error);

// Puts count bytes just read from handle back in front of its position, so
// that the next host_read delivers them again without reading the file.
// Returns false when the handle has no room for them (then nothing changed).
bool host_unread(int handle, const char* bytes, long count);

// The most bytes the host file set holds written behind for a file: a
// failed write of them loses at most these bytes before the block that
// reports it.
inline constexpr std::int64_t host_write_behind_bytes = 256 << 10;

// Writes what is held written behind for the regular file behind handle,
// as far as the file takes it, and returns the offset from which bytes
// written to it through the host file set never reached it (a write behind
// that failed), or the largest offset when all of them did. Answers also
// through another descriptor of the file closed last.
std::int64_t host_written_intact(int handle);

// Cuts the regular file behind handle back to length bytes, whose last
// count bytes are first written from bytes (the records that the file does
// not hold yet), and then makes it end at end, which lies behind length,
// with zero bytes (a hole, which needs no room). The position is then the
// end of the file. Returns false, having cut nothing, when the bytes cannot
// be written (no room) or the file cannot be cut.
bool host_cut(int handle, std::int64_t length, const char* bytes, long count, std::int64_t end);

// Copies the first count bytes of the regular file behind handle to the
// same offsets of fd, inside the kernel where it can, leaving holes where
// the file has them, and makes fd count bytes long. The positions of both
// stay as they were. Returns false with errno set when the copy failed.
bool host_copy_start(int handle, int fd, std::int64_t count);

// Copies count bytes at offset from of the regular file behind handle to
// offset to of fd inside the kernel, leaving both positions as they were.
// Returns the bytes copied (fewer at the end of the file or after an error),
// or -1 when the kernel cannot copy between the two files at all.
std::int64_t host_copy_between(int handle, std::int64_t from, int fd, std::int64_t to,
                               std::int64_t count);

// Makes fd, a regular file open for reading and writing, the file of the
// host file set from its position on, as if host_open had opened it there.
// Returns fd.
int host_adopt(int fd);

// Outcome of host_copy_out.
struct copy_out_result {
  std::int64_t written = 0;  // bytes that reached fd
  bool read_short = false;   // the archive delivered fewer bytes than asked
  int read_error = 0;        // errno of a failed read of the archive, or 0
  int write_error = 0;       // errno of a failed write to fd, or 0
  bool unsupported = false;  // the kernel cannot copy between the two; nothing moved
};

// Copies up to count bytes from the regular file behind handle, at its
// position, to fd inside the kernel, in whole units of unit bytes: of a
// read that stops early, only the whole units are written. The archive
// stands after the bytes written. fd must not be in append mode. Nothing is
// copied (unsupported) while bytes read ahead wait in front of the position.
copy_out_result host_copy_out(int handle, int fd, std::int64_t count, std::int64_t unit);

// Restores the host file set and forgets the host files' caches (unit tests).
void devices_reset_for_tests();

}  // namespace kipo
