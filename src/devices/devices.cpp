// The device table: the live table and its wrappers, the name rules that
// choose a driver set for an archive name, the two fixed loaders and the
// filler entries. The wrappers drain the message queue (windows/waits.h)
// before every transfer, so that a quit ends a long transfer with
// ex_quit_drain. The record buffer and the volume change never call a file
// or device function except through the wrappers here.
#include "devices/devices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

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
  return nullptr;
}

}  // namespace

void name_magic(const char* name) {
  if (const DeviceTable* set = driver_for(name)) device_table = *set;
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

std::int64_t errfcn(int, std::int64_t, int) {
  std::fputs("Unsupported function called, exiting\n", stderr);
  std::fflush(stderr);
  FakeExit(ex_usage);
}

int nullfcn(int, int) { return 0; }

int fakeopen(const char*, int, int) { return connection_handle; }

int fakecreat(const char*, int) { return connection_handle; }

}  // namespace kipo
