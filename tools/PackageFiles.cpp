// Writes the files the build ships: the self-installing setup file and, for the Debian package,
// the menu entries and the systemd unit, from the same code the station registers them with.
//   kelvora-package-files setup PROGRAM MANUAL OUT
//   kelvora-package-files menu-entry PROGRAM OUT
//   kelvora-package-files manual-entry PAGE OUT
//   kelvora-package-files unit PROGRAM OUT
#include "app/SetupFile.h"
#include "platform/registration/Registration.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

bool WriteText(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return bool(out);
}

} // namespace

int main(int argc, char** argv) {
    const char* what = argc > 1 ? argv[1] : "";
    std::string why;
    bool ok = false;
    if (argc == 5 && std::strcmp(what, "setup") == 0) {
        ok = WriteSetupFile(argv[2], argv[3], argv[4], why);
    } else if (argc == 4 && std::strcmp(what, "menu-entry") == 0) {
        ok = WriteText(argv[3], platform::MenuEntryText(argv[2]));
    } else if (argc == 4 && std::strcmp(what, "manual-entry") == 0) {
        ok = WriteText(argv[3], platform::ManualEntryText(argv[2]));
    } else if (argc == 4 && std::strcmp(what, "unit") == 0) {
        ok = WriteText(argv[3], platform::ServiceUnitText(argv[2]));
    } else {
        std::fprintf(stderr,
                     "usage: %s setup PROGRAM MANUAL OUT | menu-entry PROGRAM OUT | "
                     "manual-entry PAGE OUT | unit PROGRAM OUT\n",
                     argv[0]);
        return 2;
    }
    if (!ok)
        std::fprintf(stderr, "kelvora-package-files: %s\n",
                     why.empty() ? "write failed" : why.c_str());
    return ok ? 0 : 1;
}
