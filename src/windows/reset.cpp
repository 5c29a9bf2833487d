// The one reset of every module's state for tests. A module with state of
// its own offers its reset next to its functions; this file calls them all,
// in the order of the layers from the top down, so that no test has to know
// which modules a command touches. A module that gains state adds its reset
// here.
#include "windows/reset.h"

#include "archive/buffer.h"
#include "archive/create.h"
#include "archive/diffarch.h"
#include "archive/extract.h"
#include "archive/header.h"
#include "archive/list.h"
#include "archive/orv.h"
#include "archive/sparse.h"
#include "archive/update.h"
#include "archive/volume.h"
#include "core/exclude.h"
#include "core/getopt.h"
#include "core/names.h"
#include "core/port.h"
#include "core/tar.h"
#include "devices/aspi.h"
#include "devices/devices.h"
#include "devices/flopio.h"
#include "dos/dosstat.h"
#include "host/abs_disk.h"
#include "host/aspi_host.h"
#include "host/msgqueue.h"
#include "windows/kipo.h"
#include "windows/netlayer.h"
#include "windows/rsh.h"
#include "windows/rshd.h"
#include "windows/waits.h"

namespace kipo {

void reset_program_for_tests() {
  // The operations: update's new copy and held records, the links and
  // walks of create and of the incremental dump, the files of compare.
  update_reset_for_tests();
  create_reset_for_tests();
  orv_reset_for_tests();
  extract_reset_for_tests();
  diffarch_reset_for_tests();
  sparse_reset_for_tests();
  list_reset_for_tests();
  // The record buffer with its tail and volumes, and the header in hand.
  buffer_reset_for_tests();
  volume_reset_for_tests();
  header_reset_for_tests();
  // The network layer, the client and the daemon, with the sockets.
  rshd_reset_for_tests();
  rsh_reset_for_tests();
  netlayer_reset_for_tests();
  // The host files' caches and the live table, the tape driver and its
  // manager with the devices it powered, the floppy driver and its disks.
  devices_reset_for_tests();
  aspi_reset_for_tests();
  host::aspi_host_reset();
  flopio_reset_for_tests();
  host::abs_disk_reset();
  // The name list and patterns, the DOS host layer, the messages, the
  // option state with its scanner, the quit sections.
  names_reset_for_tests();
  exclude_reset_for_tests();
  dosstat_reset_for_tests();
  port_reset_for_tests();
  tar_reset_for_tests();
  getopt_reset_for_tests();
  getoldopt_reset_for_tests();
  quit_sections_reset_for_tests();
  // The settings and the exit state, and the host's message queue.
  kipo_reset_for_tests();
  host::clear_messages();
}

}  // namespace kipo
