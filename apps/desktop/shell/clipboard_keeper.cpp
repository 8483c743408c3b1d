// The process that keeps the user's clipboard after the application has quit where no clipboard
// manager runs: the application starts it with the content on standard input (see
// voxtera::paste::keep_clipboard_main). A program of its own, so that a clipboard kept for hours
// costs a few megabytes rather than the application's libraries.
#include <voxtera/paste/keeper.hpp>

#include <unistd.h>

int main() { return voxtera::paste::keep_clipboard_main(STDIN_FILENO); }
