#pragma once

namespace morvalin::app {

// Run is the whole program: start-up, the run, and shutdown. It returns the
// process's exit status (fatal errors and crashes end the process themselves).
int Run(int argc, char** argv);

}  // namespace morvalin::app
