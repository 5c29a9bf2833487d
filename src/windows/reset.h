// The reset of the whole program's state, for unit tests and the fuzz
// target, which run many commands in one process.
#pragma once

namespace kipo {

// Puts the state of every module back to where a run starts. The layers
// are reset from the top down: a module lets go of what it holds (files,
// the new copy of an edit, blocks read ahead) while the modules below it,
// through which it may do so, still hold theirs. Then no quit section is
// in force and the message queue is empty. The option state is a fresh
// program's: tar is null, so callers that want messages set it.
void reset_program_for_tests();

}  // namespace kipo
