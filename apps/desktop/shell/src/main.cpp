/*
 * Hands the command line to run; main has no return statement, so a normal return exits with
 * status 0.
 */
#include <shell/lib.hpp>

int main(int argc, char** argv) { voxtera::desktop::run(argc, argv); }
