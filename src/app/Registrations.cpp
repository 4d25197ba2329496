/*
 * Carries out one register or unregister request for the running program file and reports it as
 * text and an exit status. The word selects the platform call and the phrase for the messages; the
 * result then selects the output stream and the status.
 */
#include "app/Registrations.h"

#include "platform/registration/Registration.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

std::string RunningProgramFile() {
    char buf[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure gives an empty path.
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

int RegisterFromCommandLine(bool add, const std::string& what) {
    using platform::RegistrationResult;
    const std::string programFile = RunningProgramFile();
    RegistrationResult result;
    std::string where;
    if (what == "logon") {
        result = add ? platform::AddRunOnStartup(programFile) : platform::RemoveRunOnStartup();
        where = "the start at log-on";
    } else if (what == "service") {
        result = add ? platform::InstallService(programFile) : platform::RemoveService();
        where = "the system service " + platform::ServiceUnitPath();
    } else {
        // The word must match exactly: "Logon" ends here with status 2, before anything is
        // changed.
        std::fprintf(stderr, "kelvo: say logon or service after --%s\n",
                     add ? "register" : "unregister");
        return 2;
    }
    switch (result) {
    case RegistrationResult::Done:
        std::printf("%s %s%s\n", add ? "registered" : "removed", where.c_str(),
                    add && what == "service" ? " (it starts at the next boot)" : "");
        return 0;
    // Repeating a request counts as success, so running it twice gives 0 both times.
    case RegistrationResult::AlreadyDone:
        std::printf("%s was already %s\n", where.c_str(), add ? "registered" : "absent");
        return 0;
    case RegistrationResult::NoRights:
        if (what == "service")
            std::fprintf(stderr, "kelvo: %s\n",
                         add ? platform::kInstallServiceNeedsRoot
                             : platform::kRemoveServiceNeedsRoot);
        else
            std::fprintf(stderr, "kelvo: %s: no right to change it\n", where.c_str());
        return 1;
    case RegistrationResult::Failed:
        break;
    }
    std::fprintf(stderr, "kelvo: %s could not be %s\n", where.c_str(),
                 add ? "registered" : "removed");
    return 1;
}
