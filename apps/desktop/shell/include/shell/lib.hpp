// The process: start-up, the setup step once the event loop runs, the background threads and
// the orderly end.
#pragma once

namespace voxtera::desktop {

// Starts the application and runs it until the user quits (exit status 0) or the process is
// asked to end; a failed start ends the process with status 1 and one line on standard error.
[[noreturn]] void run(int argc, char** argv);

}  // namespace voxtera::desktop
