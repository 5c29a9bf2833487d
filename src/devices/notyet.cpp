// Driver sets of the devices that are not built yet: SCSI tape, floppy
// sectors, remote hosts and the remote-shell daemon. Opening such an archive
// ends the run with a plain message, so that a device name never falls back
// to a host file of the same name.
// FIXME: the tape, floppy, remote and daemon drivers are not built yet; each
// set leaves this file when its driver lands.
#include "core/port.h"
#include "devices/devices.h"
#include "windows/kipo.h"

namespace kipo {

namespace {

template <const char* What>
[[noreturn]] int refuse_open(const char*, int, int) {
  msg("%s is not built yet", What);
  FakeExit(ex_usage);
}

template <const char* What>
[[noreturn]] int refuse_creat(const char*, int) {
  msg("%s is not built yet", What);
  FakeExit(ex_usage);
}

// Every other slot is reached only after an open succeeded.
long never_read(int, char*, long) { return -1; }
long never_write(int, const char*, long) { return -1; }
int never_close(int) { return -1; }

constexpr char scsi_tape[] = "the SCSI tape device";
constexpr char floppy[] = "the floppy device";
constexpr char remote[] = "the remote archive device";
constexpr char daemon[] = "the remote-shell daemon device";

}  // namespace

const DeviceTable aspi_devices = {
    .openptr = refuse_open<scsi_tape>,
    .creatptr = refuse_creat<scsi_tape>,
    .readptr = never_read,
    .writeptr = never_write,
    .closeptr = never_close,
    .setmodeptr = nullfcn,
    .lseekptr = errfcn,
};

const DeviceTable dio_devices = {
    .openptr = refuse_open<floppy>,
    .creatptr = refuse_creat<floppy>,
    .readptr = never_read,
    .writeptr = never_write,
    .closeptr = never_close,
    .setmodeptr = nullfcn,
    .lseekptr = errfcn,
};

const DeviceTable tcp_devices = {
    .openptr = refuse_open<remote>,
    .creatptr = refuse_creat<remote>,
    .readptr = never_read,
    .writeptr = never_write,
    .closeptr = never_close,
    .setmodeptr = nullfcn,
    .lseekptr = errfcn,
};

const DeviceTable rshd_devices = {
    .openptr = refuse_open<daemon>,
    .creatptr = refuse_creat<daemon>,
    .readptr = never_read,
    .writeptr = never_write,
    .closeptr = never_close,
    .setmodeptr = nullfcn,
    .lseekptr = errfcn,
};

const DeviceTable rsh_devices = {
    .openptr = fakeopen,
    .creatptr = fakecreat,
    .readptr = never_read,
    .writeptr = never_write,
    .closeptr = never_close,
    .setmodeptr = nullfcn,
    .lseekptr = errfcn,
};

// No daemon session can be connected while the daemon is not built.
void check_rsh_device() {}

}  // namespace kipo
