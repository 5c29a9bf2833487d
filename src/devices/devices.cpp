// The device table: the live table and its wrappers (those of the seven
// entry points and those of the bulk capabilities), the name rules that
// choose a driver set for an archive name, the two fixed loaders and the
// filler entries. The wrappers drain the message queue (windows/waits.h)
// before every transfer, so that a quit ends a long transfer with
// ex_quit_drain. The record buffer and the volume change never call a file
// or device function except through the wrappers here.
#include "devices/devices.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/port.h"
#include "host/msgqueue.h"
#include "windows/kipo.h"
#include "windows/waits.h"

namespace kipo {

DeviceTable device_table = {
    .openptr = host_open,
    .creatptr = host_creat,
    .readptr = host_read,
    .writeptr = host_write,
    .closeptr = host_close,
    .setmodeptr = host_setmode,
    .lseekptr = host_lseek,
};

namespace {

// The handle that the connected-daemon set and the fake opens hand out.
constexpr int connection_handle = 129;

bool begins_with(std::string_view name, std::string_view prefix) {
  return name.substr(0, prefix.size()) == prefix;
}

// Rules added after the system's own (test drivers).
struct added_rule {
  bool (*matches)(std::string_view name);
  const DeviceTable* set;
};
std::vector<added_rule> added_rules;

// The driver set a name denotes, or null when the table stays as it is.
// The rules are tried in this order; the first that holds decides.
const DeviceTable* driver_for(std::string_view name) {
  if (name == "-") return nullptr;
  if (begins_with(name, "/dev/ct") || begins_with(name, "/dev/nrct")) return &aspi_devices;
  std::size_t colons = 0;
  for (const char c : name) colons += c == ':';
  if (begins_with(name, "/dev/rshd")) return &rshd_devices;
  if (begins_with(name, "/dev/rsh") || begins_with(name, "/dev/rexec")) return &tcp_devices;
  if (colons >= 3) return &tcp_devices;
  if (begins_with(name, "a:dio") || begins_with(name, "b:dio")) return &dio_devices;
  for (const added_rule& rule : added_rules)
    if (rule.matches(name)) return rule.set;
  return nullptr;
}

const BulkDevice* bulk() { return device_table.bulk; }

}  // namespace

void name_rules_reset_for_tests() { added_rules.clear(); }

void name_magic(const char* name) {
  if (const DeviceTable* set = driver_for(name)) device_table = *set;
}

void add_name_rule(bool (*matches)(std::string_view name), const DeviceTable* set) {
  added_rules.push_back({matches, set});
}

void set_dos_devices() { device_table = host_devices; }

void set_rsh_devices() { device_table = rsh_devices; }

int rmtopen(const char* name, int flags, int mode) {
  name_magic(name);
  for (;;) {
    const int handle = device_table.openptr(name, flags, mode);
    if (handle >= 0 || errno != EINTR) return handle;
    drain_messages(ex_quit_drain);
  }
}

int rmtcreat(const char* name, int mode) {
  name_magic(name);
  for (;;) {
    const int handle = device_table.creatptr(name, mode);
    if (handle >= 0 || errno != EINTR) return handle;
    drain_messages(ex_quit_drain);
  }
}

long rmtread(int handle, char* buffer, long count) {
  for (;;) {
    drain_messages(ex_quit_drain);
    const long got = device_table.readptr(handle, buffer, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

long rmtwrite(int handle, const char* buffer, long count) {
  long done = 0;
  for (;;) {
    drain_messages(ex_quit_drain);
    const unsigned long signals = host::quit_signal_count();
    const long wrote = device_table.writeptr(handle, buffer + done, count - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : wrote;
    }
    done += wrote;
    // Only a write that no signal interrupted says with a short count that
    // the medium is full.
    if (done == count || wrote == 0 || host::quit_signal_count() == signals) return done;
  }
}

int rmtclose(int handle) { return device_table.closeptr(handle); }

std::int64_t rmtlseek(int handle, std::int64_t offset, int whence) {
  return device_table.lseekptr(handle, offset, whence);
}

int rmtsetmode(int handle, int mode) { return device_table.setmodeptr(handle, mode); }

std::int64_t rmtsize(int handle) { return bulk() ? bulk()->size(handle) : -1; }

std::int64_t rmtpeek(int handle, std::int64_t count, const char** data) {
  *data = nullptr;
  if (!bulk()) return 0;
  drain_messages(ex_quit_drain);
  return bulk()->peek(handle, count, data);
}

std::int64_t rmtskip(int handle, std::int64_t count, std::int64_t unit) {
  return bulk() ? bulk()->skip(handle, count, unit) : 0;
}

std::int64_t rmtcopyin(int handle, int fd, std::int64_t count, int* error) {
  *error = 0;
  return bulk() ? bulk()->copy_in(handle, fd, count, error) : 0;
}

copy_out_result rmtcopyout(int handle, int fd, std::int64_t count, std::int64_t unit) {
  if (!bulk()) return copy_out_result{.unsupported = true};
  // The copy reads the archive: messages are taken first, as for any read.
  drain_messages(ex_quit_drain);
  return bulk()->copy_out(handle, fd, count, unit);
}

int rmtdescriptor(int handle) { return bulk() ? bulk()->descriptor(handle) : -1; }

std::int64_t rmtwritebehind() { return bulk() ? bulk()->write_behind_bytes : 0; }

std::int64_t rmtwrittenintact(int handle) {
  return bulk() ? bulk()->written_intact(handle) : INT64_MAX;
}

bool rmtcut(int handle, std::int64_t length, const char* bytes, long count, std::int64_t end) {
  return bulk() && bulk()->cut(handle, length, bytes, count, end);
}

bool rmtcopyprefix(int handle, int fd, std::int64_t count) {
  if (!bulk()) {
    errno = ENOTSUP;
    return false;
  }
  return bulk()->copy_prefix(handle, fd, count);
}

std::int64_t rmtcopyrange(int handle, std::int64_t from, int fd, std::int64_t to,
                          std::int64_t count) {
  if (!bulk()) return -1;
  // A long copy reads the archive: messages are taken first, as for any read.
  drain_messages(ex_quit_drain);
  return bulk()->copy_range(handle, from, fd, to, count);
}

int rmtadopt(int fd) { return bulk() ? bulk()->adopt(fd) : -1; }

std::int64_t errfcn(int, std::int64_t, int) {
  std::fputs("Unsupported function called, exiting\n", stderr);
  std::fflush(stderr);
  FakeExit(ex_usage);
}

int nullfcn(int, int) { return 0; }

int fakeopen(const char*, int, int) { return connection_handle; }

int fakecreat(const char*, int) { return connection_handle; }

}  // namespace kipo
