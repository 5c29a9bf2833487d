// The banner written by --version.
#include "core/frame.h"

namespace kipo {

const char* const version_string = "kipo 0.1, ORV tar for Windows on Linux";

}  // namespace kipo
