/*
 * Entry point: hands control to the shell's run, which never returns.
 */
#include "shell/run.hpp"

int main() { pk::shell::run(); }
