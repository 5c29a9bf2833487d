// Entry points of the parts of the system that are not built yet. Each one
// ends the run with a plain message, so that selecting such a command never
// looks like success. Entries leave this file as their modules land.
#include "archive/buffer.h"
#include "archive/create.h"
#include "archive/diffarch.h"
#include "archive/extract.h"
#include "archive/list.h"
#include "archive/update.h"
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

std::int64_t current_record_number() { return 0; }

void init_volume_number() { not_built("--volno-file"); }
void closeout_volume_number() { not_built("--volno-file"); }

void read_and(void (*)()) { not_built("reading archives"); }
void list_archive() { not_built("listing"); }
void create_archive() { not_built("creating archives"); }
void extr_init() { not_built("extracting"); }
void extract_archive() { not_built("extracting"); }
void diff_init() { not_built("comparing"); }
void diff_archive() { not_built("comparing"); }
void update_archive() { not_built("appending, updating and concatenating"); }
void junk_archive() { not_built("deleting"); }

void aspiPhysRec(long) { not_built("the SCSI tape driver"); }
void aspiDenCode(long) { not_built("the SCSI tape driver"); }

void get_rsh_cmd(int&, char**&) { not_built("the remote-shell daemon"); }
void do_rsh_restart() {}

}  // namespace kipo
