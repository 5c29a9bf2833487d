// Volumes of a multi-volume archive (-M): the change from one volume to the
// next, with the operator's dialogue or the volume script (-F), the names
// of -f used in turn and then cycled, and the volume numbers of the labels,
// of the prompt and of the volume-number file (--volno-file). The record
// buffer calls new_volume when a medium is full or a volume is exhausted.
#pragma once

namespace kipo {

extern int label_volume_number;   // the number in the labels of this run ("%s Volume %d")
extern int global_volume_number;  // the number of the prompt and of --volno-file
extern int names_cycled;          // every name of -f has had its volume: ask at each change

// How the next volume is opened: written from its start (created), read,
// or read and then written in place (append, update, concatenate).
enum class volume_mode { write, read, update };

// Whether the operator is asked (or the script run) before the next volume
// is opened: once the names are cycled, or always (a volume was refused).
enum class volume_ask { when_cycled, always };

// Closes the volume in hand and opens the next: verifies it first under
// -W, takes the next name of -f (asking once the names are cycled, or
// always when so told), refuses to create a volume over a file that holds
// an earlier volume of this run, and asks again while the name cannot be
// opened. Returns 0, or -1 (nothing done) while a verification reads the
// archive again. The operator's "q" or end of input ends the program
// (status 3).
int new_volume(volume_mode mode, volume_ask ask = volume_ask::when_cycled);

// Reads global_volume_number from the file of --volno-file: a missing file
// leaves it at 1; any other failure is reported, and the run goes on.
void init_volume_number();
// Writes global_volume_number and a newline to the file of --volno-file; a
// failure is reported, and the run goes on.
void closeout_volume_number();

// Back to the first volume, no answers read, no volume written (unit tests).
void volume_reset_for_tests();

}  // namespace kipo
