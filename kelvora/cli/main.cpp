/*
 * Hands the arguments to the command-line driver and returns its status.
 */
#include "kelvora/cli/cli.h"

int main(int argc, char** argv) { return kelvora::cli::run(argc, argv); }
