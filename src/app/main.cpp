// kelvo: the station's program. Chooses the run mode from its file name and first argument.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0)) {
        std::printf("Kelvora %s\n", KELVORA_VERSION);
        return 0;
    }
    std::printf("Kelvora %s\n", KELVORA_VERSION);
    return 0;
}
