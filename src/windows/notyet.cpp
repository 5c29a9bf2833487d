// The network layer's entries while it is not built: the driver sets of
// remote archives and of the remote-shell daemon, the connected daemon's
// standard input and output, and the daemon's command line and restart.
// Opening such an archive ends the run with a plain message, so that a
// remote name never falls back to a host file of the same name.
// FIXME: the socket layer, the client and the daemon are not built yet;
// each entry leaves this file when its part lands.
#include "devices/notyet.h"

#include "devices/devices.h"
#include "windows/rshd.h"

namespace kipo {

namespace {

using not_yet::never_close;
using not_yet::never_read;
using not_yet::never_write;
using not_yet::refuse_creat;
using not_yet::refuse_open;

constexpr char remote[] = "the remote archive device";
constexpr char daemon[] = "the remote-shell daemon device";

}  // namespace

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

void get_rsh_cmd(int&, char**&) { not_yet::not_built("the remote-shell daemon"); }
void do_rsh_restart() {}

}  // namespace kipo
