/*
 * Hands the arguments to corvina::run and returns its exit status.
 */
#include "shell/cli.h"

int main(int argc, char** argv) { return corvina::run(argc, argv); }
