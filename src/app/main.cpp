// kelvo: the station's program. The program file's name and the first argument choose what
// runs; everything else about a start is in app/Startup.
#include "app/Startup.h"

int main(int argc, char** argv) {
    return RunProgram(argc, argv);
}
