// The long-option entry of the scanner. The long-only variant, where a single
// dash may also introduce a long option, is not built: the archiver reads
// "-abc" as three letters.
#include "core/getopt.h"

namespace kipo {

int getopt_long(int argc, char** argv, const char* optstring, const option* longopts,
                int* longind) {
  return getopt_internal(argc, argv, optstring, longopts, longind);
}

}  // namespace kipo
