// The program shell: the start-up between the host and the core entry main.
#pragma once

namespace kipo {

// Start-up: reads the settings, registers ExitCleanUp, builds the words from
// "KIPO" and the given arguments (or prompts for them) and calls main.
// The run ends through FakeExit; it does not come back.
int WinMain(int argc, char** argv);

}  // namespace kipo
