// Entry points of the parts of the system that are not built yet. Each one
// ends the run with a plain message, so that selecting such a command never
// looks like success. Entries leave this file as their modules land.
#include "archive/buffer.h"
#include "archive/list.h"
#include "core/port.h"
#include "devices/aspi.h"
#include "windows/kipo.h"
#include "windows/rshd.h"

namespace kipo {

namespace {

[[noreturn]] void not_built(const char* what) {
  msg("%s is not built yet", what);
  FakeExit(ex_usage);
}

}  // namespace

void init_volume_number() { not_built("--volno-file"); }
void closeout_volume_number() { not_built("--volno-file"); }

void aspiPhysRec(long) { not_built("the SCSI tape driver"); }
void aspiDenCode(long) { not_built("the SCSI tape driver"); }

void get_rsh_cmd(int&, char**&) { not_built("the remote-shell daemon"); }
void do_rsh_restart() {}

}  // namespace kipo
