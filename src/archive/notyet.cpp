// Entry points of the multi-volume archives, which are not built yet. Each
// one ends the run with a plain message, so that selecting it never looks
// like success. Entries leave this file as their module lands.
#include "archive/buffer.h"
#include "devices/notyet.h"

namespace kipo {

void init_volume_number() { not_yet::not_built("--volno-file"); }
void closeout_volume_number() { not_yet::not_built("--volno-file"); }

}  // namespace kipo
