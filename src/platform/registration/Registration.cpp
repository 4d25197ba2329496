/*
 * Registers a program with a Linux desktop and systemd by writing small text files at well-known
 * paths, and undoes that by unlinking them. Path functions build each location below an optional
 * root taken from the environment, text functions produce the contents, and the add, install and
 * remove functions join the two. Nothing is cached: whether something is registered is asked of
 * the disk on each call. Writes made here go through one routine that replaces a file whole, and
 * failures are sorted into missing rights and everything else.
 */
#include "platform/registration/Registration.h"

#include "platform/files/FileWrite.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

const char kInstallServiceNeedsRoot[] =
    "To fully install this software as a system service, root access is required. You can run "
    "the software now but please install the software again as root (for example with sudo).";
const char kRemoveServiceNeedsRoot[] =
    "To uninstall this software as a system service, root access is required. You can run the "
    "software now but please remove it again as root (for example with sudo).";

namespace {

// Shared by the system and the user autostart folder: under the XDG autostart rules, a user's
// entry hides a system entry of the same file name.
constexpr const char* kEntryName = "kelvora.desktop";
// The unit file, the link in the wants folder and that link's target are all built from this name,
// so they stay matched.
constexpr const char* kUnitName = "kelvora.service";

} // namespace

// Prefix for the paths built here, empty when the variable is unset, which means the real system.
// Trailing slashes go because each caller adds a path that starts with one: "/tmp/r//" becomes
// "/tmp/r", and "/" becomes empty.
std::string RegistrationRoot() {
    const char* root = std::getenv("KELVORA_REGISTRATION_ROOT");
    std::string r = root ? root : "";
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r;
}

namespace {

std::string Root() {
    return RegistrationRoot();
}

// Cuts at the last slash, so "/etc" gives an empty text, which ends the climbing in MakeFolders
// and CanWriteFolder. Without a slash the path comes back unchanged, so both count on paths that
// begin with one.
std::string Folder(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// lstat looks at the entry itself, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A read-only file system counts as missing rights too, beside the two permission errors.
bool IsRightsError(int e) {
    return e == EACCES || e == EPERM || e == EROFS;
}

// Makes the folder and its parents; false (errno set) when one cannot be made.
bool MakeFolders(const std::string& folder) {
    if (folder.empty()) return true;
    struct stat st = {};
    // stat follows links, so a link to a folder is accepted. Anything else in the way sets
    // ENOTDIR, which callers see as Failed rather than NoRights.
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || (errno = ENOTDIR, false);
    if (!MakeFolders(Folder(folder))) return false;
    // EEXIST counts as success because another process may have made the folder since the stat
    // above.
    return ::mkdir(folder.c_str(), 0755) == 0 || errno == EEXIST;
}

// Written beside under a name of our own, created exclusively, then renamed over the entry:
// a link planted where the entry goes is replaced, never written through.
RegistrationResult WriteFileAtomically(const std::string& path, const std::string& text,
                                       unsigned mode = 0644) {
    if (!MakeFolders(Folder(path)))
        return IsRightsError(errno) ? RegistrationResult::NoRights : RegistrationResult::Failed;
    // The side file sits in the target's folder because rename is atomic only within one file
    // system. A leftover of the same name, from an earlier process with this id, is unlinked first
    // or the exclusive open would fail.
    const std::string side = path + ".kelvora-new." + std::to_string(::getpid());
    ::unlink(side.c_str());
    const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return IsRightsError(errno) ? RegistrationResult::NoRights : RegistrationResult::Failed;
    bool ok = WriteAll(fd, text.data(), text.size());
    // The system call stands left of && so that it runs even after a failed write; the same order
    // below makes sure the descriptor is closed. Syncing before the rename keeps the final name
    // from pointing at contents that never reached the disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(side.c_str(), path.c_str()) != 0) {
        ::unlink(side.c_str());
        return RegistrationResult::Failed;
    }
    return RegistrationResult::Done;
}

// A file that is already missing counts as Done, so removing can be repeated and callers need not
// check each path first.
RegistrationResult Remove(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return RegistrationResult::Done;
    return IsRightsError(errno) ? RegistrationResult::NoRights : RegistrationResult::Failed;
}

// Tells ahead of a write whether MakeFolders could start: for "/etc/xdg/autostart" with only
// "/etc" present, "/etc" is tested. An empty result of the climb means no.
bool CanWriteFolder(const std::string& folder) {
    std::string f = folder;
    while (!f.empty() && !Exists(f))
        f = Folder(f); // the nearest folder that exists decides
    return !f.empty() && ::access(f.c_str(), W_OK) == 0;
}

// Both text formats hold one key per line, so a line break in a program's path would end the value
// and start a line of its own.
bool HasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// The program of a unit's ExecStart: quoted, `%` doubled (it starts a specifier). systemd
// takes the program's name as written, `$` included, and refuses one with a quote or a
// backslash in it.
bool UnitCanRun(std::string_view program) {
    return program.find_first_of("\"\\") == std::string_view::npos;
}

// For example /opt/50%/k becomes "/opt/50%%/k" with its quotes. Quotes and backslashes are not
// handled here; InstallService refuses them through UnitCanRun beforehand.
std::string UnitProgram(std::string_view program) {
    std::string out = "\"";
    for (const char c : program) {
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

} // namespace

// One argument of a desktop entry's Exec key: quoted, with `"`, `` ` ``, `$` and `\` escaped;
// then the key's own string escaping doubles every backslash, and `%` is a field code unless
// doubled.
std::string DesktopExecArgument(std::string_view arg) {
    // First pass, the quoting of the argument: a$b becomes "a\$b", quotes included.
    std::string quoted = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // Second pass, over the result of the first, so the backslashes added there are doubled too:
    // "a\$b" becomes "a\\$b", and a single backslash in the argument ends as four. The order
    // matters, since a reader undoes the string escaping first and the quoting second.
    std::string out;
    for (const char c : quoted) {
        if (c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string SystemAutostartPath() {
    return Root() + "/etc/xdg/autostart/" + kEntryName;
}

std::string UserAutostartPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // The XDG rules call for an absolute path, so a relative value is ignored like an unset one.
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return Root() + base + "/autostart/" + kEntryName;
}

std::string ServiceUnitPath() {
    return Root() + "/etc/systemd/system/" + kUnitName;
}

std::string ServiceWantsLinkPath() {
    return Root() + "/etc/systemd/system/multi-user.target.wants/" + kUnitName;
}

// The switch follows the closing quote of the program, so it arrives as a separate argument.
std::string AutostartEntryText(const std::string& programFile) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kelvora\n"
           "Comment=Unattended audio recording and playback station\n"
           "Exec=" +
           DesktopExecArgument(programFile) +
           " /logon\n"
           "Icon=kelvora\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

// With Restart=on-failure systemd starts the program again after a crash or an error exit, but not
// after a clean exit or a requested stop. The WantedBy target must match the folder in
// ServiceWantsLinkPath, since InstallService makes that link itself.
std::string ServiceUnitText(const std::string& programFile) {
    return "[Unit]\n"
           "Description=Kelvora unattended audio recording and playback station\n"
           "After=sound.target time-sync.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           UnitProgram(programFile) +
           " /service\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "KillSignal=SIGTERM\n"
           // A stop finishes every recording with an exact header; that takes seconds at most,
           // but a device that stopped answering is waited for up to its stall bound.
           "TimeoutStopSec=60\n"
           "StandardOutput=journal\n"
           "StandardError=journal\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

// An entry in either place is enough, whichever program it names.
bool IsRunOnStartup() {
    return Exists(SystemAutostartPath()) || Exists(UserAutostartPath());
}

// An existing entry is left as it is, even when it names another program. Otherwise the
// system-wide folder is preferred when it can be written, and the user's own folder is the
// fallback, so an ordinary user can still register.
RegistrationResult AddRunOnStartup(const std::string& programFile) {
    if (IsRunOnStartup()) return RegistrationResult::AlreadyDone;
    if (HasLineBreak(programFile)) return RegistrationResult::Failed;
    const std::string system = SystemAutostartPath();
    const std::string& path = CanWriteFolder(Folder(system)) ? system : UserAutostartPath();
    return WriteFileAtomically(path, AutostartEntryText(programFile));
}

RegistrationResult RemoveRunOnStartup() {
    if (!IsRunOnStartup()) return RegistrationResult::AlreadyDone;
    const RegistrationResult user = Remove(UserAutostartPath());
    const RegistrationResult system = Remove(SystemAutostartPath());
    // Both files have been tried by now, so one failure does not keep the other in place. A
    // failure on the system entry is reported ahead of one on the user's.
    return system != RegistrationResult::Done ? system : user;
}

bool IsServiceInstalled() {
    return Exists(ServiceUnitPath());
}

// The unit file alone decides whether the service counts as installed. The path is checked before
// anything is written, and the rights before any folder is made.
RegistrationResult InstallService(const std::string& programFile) {
    if (IsServiceInstalled()) return RegistrationResult::AlreadyDone;
    if (HasLineBreak(programFile) || !UnitCanRun(programFile)) return RegistrationResult::Failed;
    if (!CanWriteFolder(Folder(ServiceUnitPath()))) return RegistrationResult::NoRights;
    const RegistrationResult written =
        WriteFileAtomically(ServiceUnitPath(), ServiceUnitText(programFile));
    if (written != RegistrationResult::Done) return written;
    // Enabled as systemctl enable does it: a link from the target's wants folder.
    const std::string link = ServiceWantsLinkPath();
    if (!MakeFolders(Folder(link))) return RegistrationResult::Failed;
    ::unlink(link.c_str());
    // The link's target leaves out the root prefix, because it must hold as seen from inside that
    // root. The old link was unlinked first since symlink fails on a name that exists.
    if (::symlink(("/etc/systemd/system/" + std::string(kUnitName)).c_str(), link.c_str()) != 0)
        return RegistrationResult::Failed;
    return RegistrationResult::Done;
}

RegistrationResult RemoveService() {
    if (!IsServiceInstalled()) return RegistrationResult::AlreadyDone;
    if (!CanWriteFolder(Folder(ServiceUnitPath()))) return RegistrationResult::NoRights;
    // The link goes before the unit, so at no point between the two steps does an enabled link
    // point at a unit just deleted.
    const RegistrationResult link = Remove(ServiceWantsLinkPath());
    const RegistrationResult unit = Remove(ServiceUnitPath());
    return unit != RegistrationResult::Done ? unit : link;
}

namespace {

std::string Home() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// $XDG_<name>_HOME when it is an absolute path, else the fallback below $HOME.
std::string XdgBase(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return Home() + fallback;
}

} // namespace

std::string MenuEntryText(const std::string& programFile) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Open Kelvora\n"
           "GenericName=Audio Recording Station\n"
           "Comment=Unattended audio recording and playback station\n"
           "Exec=" +
           DesktopExecArgument(programFile) +
           "\n"
           "Icon=kelvora\n"
           "Terminal=false\n"
           "Categories=AudioVideo;Audio;Recorder;\n";
}

// The entry starts xdg-open with the page as its argument, so the desktop's own choice of viewer
// opens it.
std::string ManualEntryText(const std::string& manualPage) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=View Kelvora Manual\n"
           "Comment=The Kelvora station's manual\n"
           "Exec=xdg-open " +
           DesktopExecArgument(manualPage) +
           "\n"
           "Icon=kelvora\n"
           "Terminal=false\n"
           "Categories=AudioVideo;Audio;Documentation;\n";
}

std::string DesktopShortcutText(const std::string& programFile) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kelvora\n"
           "Exec=" +
           DesktopExecArgument(programFile) +
           " /open\n"
           "Icon=kelvora\n"
           "Terminal=false\n";
}

// The path is written as it stands between quotes, which a profile read strips from the value
// again.
std::string UninstallRecordText(const std::string& uninstaller) {
    return "[KELVO]\n"
           "DisplayName=Kelvora Uninstall\n"
           "UninstallString=\"" +
           uninstaller + "\"\n";
}

// Goes by the effective user, so a run through sudo counts as root. The folder choices below all
// hang on this, so installing and removing must run with the same kind of user to meet the same
// paths.
bool InstallsForMachine() {
    return ::geteuid() == 0;
}

std::string InstallFolderPath() {
    return Root() + (InstallsForMachine() ? "/opt/kelvora" : Home() + "/.local/opt/kelvora");
}

std::string MenuFolderPath() {
    return Root() +
           (InstallsForMachine() ? "/usr/local/share" : XdgBase("XDG_DATA_HOME", "/.local/share")) +
           "/applications";
}

std::string IconThemePath() {
    return Root() +
           (InstallsForMachine() ? "/usr/local/share" : XdgBase("XDG_DATA_HOME", "/.local/share")) +
           "/icons/hicolor";
}

// The machine-wide folder is the program's own, while the user's state folder is shared and so
// gets a subfolder.
std::string UninstallRecordPath() {
    return Root() +
           (InstallsForMachine() ? "/var/lib/kelvora-setup"
                                 : XdgBase("XDG_STATE_HOME", "/.local/state") + "/kelvora") +
           "/uninstall.ini";
}

// As xdg-user-dir reads it: XDG_DESKTOP_DIR in user-dirs.dirs, "$HOME/..." or absolute.
std::string DesktopFolderPath() {
    // Stands when the file is missing or has no usable line; otherwise the last usable line wins.
    std::string desktop = Home() + "/Desktop";
    std::ifstream in(Root() + XdgBase("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
    for (std::string line; std::getline(in, line);) {
        const std::string key = "XDG_DESKTOP_DIR=\"";
        // The size check rejects a line that ends right after the opening quote, which would
        // otherwise pass for the closing one and make the length below wrap around.
        if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        // Only a leading $HOME is replaced, by dropping its 5 characters: with HOME=/home/u,
        // "$HOME/Desk" gives /home/u/Desk. Other values must be absolute or the line is skipped.
        if (value.rfind("$HOME", 0) == 0)
            value = Home() + value.substr(5);
        else if (value.empty() || value[0] != '/')
            continue;
        desktop = value;
    }
    // A value of "$HOME/" thus ends as the home folder without its slash, while a lone "/" is
    // kept.
    while (desktop.size() > 1 && desktop.back() == '/')
        desktop.pop_back();
    return Root() + desktop;
}

// The mode is given to the newly created side file, less the umask, so a replaced file's old mode
// does not carry over.
RegistrationResult WriteRegistrationFile(const std::string& path, const std::string& text,
                                         unsigned mode) {
    return WriteFileAtomically(path, text, mode);
}

RegistrationResult RemoveRegistrationFile(const std::string& path) {
    return Remove(path);
}

} // namespace platform
