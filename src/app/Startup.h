// The entry of the program: command-line options of our own (--help, --version, ...), the run
// mode, the hand-over to a station already running, and the headless station's event loop.
#pragma once

int RunProgram(int argc, char** argv);
