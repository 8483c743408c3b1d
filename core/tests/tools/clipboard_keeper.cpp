// The keeper process for the core's tests: what the application's own keeper program runs.
#include "voxtera/paste/keeper.hpp"

#include <unistd.h>

int main() { return voxtera::paste::keep_clipboard_main(STDIN_FILENO); }
