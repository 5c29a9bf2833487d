// Stand-ins for the parts of the system that are not built yet: each one
// ends the run with a plain message, so that selecting such a device or
// option never looks like success and a device name never falls back to a
// host file of the same name. The stubs of each folder use these.
// FIXME: this file goes when the last driver lands (the network's).
#pragma once

#include "core/port.h"
#include "windows/kipo.h"

namespace kipo::not_yet {

// "%s is not built yet" with what, then the end of the run with ex_usage.
[[noreturn]] inline void not_built(const char* what) {
  msg("%s is not built yet", what);
  FakeExit(ex_usage);
}

// The open and create entries of a driver set not built yet.
template <const char* What>
[[noreturn]] int refuse_open(const char*, int, int) {
  not_built(What);
}

template <const char* What>
[[noreturn]] int refuse_creat(const char*, int) {
  not_built(What);
}

// Every other entry is reached only after an open succeeded.
inline long never_read(int, char*, long) { return -1; }
inline long never_write(int, const char*, long) { return -1; }
inline int never_close(int) { return -1; }

}  // namespace kipo::not_yet
