// The driver set of the device that is not built yet: floppy sectors.
// Opening such an archive ends the run with a plain message, so that a
// device name never falls back to a host file of the same name.
// FIXME: the floppy driver is not built yet; its set leaves this file when
// it lands.
#include "devices/notyet.h"

#include "devices/devices.h"

namespace kipo {

namespace {

using not_yet::never_close;
using not_yet::never_read;
using not_yet::never_write;
using not_yet::refuse_creat;
using not_yet::refuse_open;

constexpr char floppy[] = "the floppy device";

}  // namespace

const DeviceTable dio_devices = {
    .openptr = refuse_open<floppy>,
    .creatptr = refuse_creat<floppy>,
    .readptr = never_read,
    .writeptr = never_write,
    .closeptr = never_close,
    .setmodeptr = nullfcn,
    .lseekptr = errfcn,
};

}  // namespace kipo
