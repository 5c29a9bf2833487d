// Driver sets of the devices that are not built yet: SCSI tape and floppy
// sectors, and the tape driver's settings of --physrecsz and --density.
// Opening such an archive ends the run with a plain message, so that a
// device name never falls back to a host file of the same name.
// FIXME: the tape and floppy drivers are not built yet; each set leaves this
// file when its driver lands.
#include "devices/notyet.h"

#include "devices/aspi.h"
#include "devices/devices.h"

namespace kipo {

namespace {

using not_yet::never_close;
using not_yet::never_read;
using not_yet::never_write;
using not_yet::refuse_creat;
using not_yet::refuse_open;

constexpr char scsi_tape[] = "the SCSI tape device";
constexpr char floppy[] = "the floppy device";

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

void aspiPhysRec(long) { not_yet::not_built("the SCSI tape driver"); }
void aspiDenCode(long) { not_yet::not_built("the SCSI tape driver"); }

}  // namespace kipo
