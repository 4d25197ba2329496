#include "app/Startup.h"

#include "app/Installer.h"
#include "app/MainFrame.h"
#include "app/Registrations.h"
#include "app/RunMode.h"
#include "app/StationJournal.h"
#include "app/StationReports.h"
#include "app/StationSignals.h"
#include "config/Settings.h"
#include "config/StationClock.h"
#include "engine/AudioCollection.h"
#include "engine/Engine.h"
#include "engine/Journal.h"
#include "engine/ScheduleListing.h"
#include "engine/SerialAutomation.h"
#include "platform/audio/Audio.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/instance/StationInstance.h"
#include "ui/DialogCommands.h"
#include "ui/FileCommands.h"
#include "ui/MainDialog.h"
#include "ui/SchedulePrinter.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSessionManager>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char kUsage[] =
    "Usage: kelvo [/service | /logon]\n"
    "       kelvo --print-schedules[=FILE.pdf] | --check | --journal [N] | --missed\n"
    "       kelvo --list-devices | --register logon|service | --unregister logon|service\n"
    "       kelvo --help | --version\n"
    "\n"
    "Starts the Kelvora station from the folder of the program file, which holds\n"
    "settings.ini, Recordings/ and Schedules/. One station runs per folder: a second start\n"
    "in the same folder hands over to it and exits (status 1 when it could not).\n"
    "\n"
    "Signals: SIGTERM, SIGINT and SIGQUIT stop the station, finishing every recording;\n"
    "SIGHUP reads the schedule files again; SIGPIPE, SIGUSR1 and SIGUSR2 are ignored.\n"
    "\n"
    "  /service           run as a system service (headless, even with a display)\n"
    "  /logon             start in the background, in the notification area (from the\n"
    "                     session's autostart)\n"
    "  --print-schedules  print every file's schedule to standard output and exit\n"
    "  --print-schedules=FILE.pdf  write them to FILE.pdf laid out as Print Schedules\n"
    "                     prints them (paper: $PAPERSIZE, /etc/papersize, else A4)\n"
    "  --check            print the schedules, then warnings for values that look\n"
    "                     unintended; exits 1 when there is a warning\n"
    "  --journal [N]      print the journal's last N lines (50)\n"
    "  --missed           print the items missed while no station ran, as found at\n"
    "                     the last start\n"
    "  --list-devices     list the play and record devices and the channels using them\n"
    "  --register logon   start the station in the background at every log-on\n"
    "  --register service install a system service that starts it at boot (root)\n"
    "  --unregister logon|service  undo either\n"
    "  --help             show this text and exit\n"
    "  --version          show the version and exit\n"
    "\n"
    "Run under a name containing \"setup\" (kelvora-setup) the program installs itself;\n"
    "the copy it leaves as \"uninst\" removes the registrations again, keeping the files.\n"
    "\n"
    "Environment: KELVORA_CLOCK=dd/mm/yy-hh:mm:ss starts a virtual clock there (for trying\n"
    "schedules); the machine's clock is never touched then. KELVORA_SETUP_ANSWER=yes|no\n"
    "answers the installer's and uninstaller's question without a window.\n";

// The printed listing as a PDF file, without a window: no display is needed.
int PrintSchedulesPdf(const std::string& file, int argc, char** argv) {
    if (file.empty()) {
        std::fprintf(stderr, "kelvo: --print-schedules= needs a file name\n%s", kUsage);
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    Settings& settings = TheSettings();
    AudioCollection collection(settings.schedulesFolder, settings.recordingsFolder);
    DueItemTable table;
    collection.RefreshFiles(table, "", 0);
    std::string error;
    if (!ui::WriteSchedulesPdf(file, collection, ui::DefaultPaperSize(), error)) {
        std::fprintf(stderr, "kelvo: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// File commands of the automation line on their way from the reader to the engine.
class AutomationInbox {
public:
    explicit AutomationInbox(Engine& engine) : engine_(engine) {}

    // Reader thread.
    void Take(int code, std::string name) {
        if (queue_.Push(code, std::move(name)))
            platform::PostToWindowThread([this] { CarryOut(); });
    }
    // Window thread. A line that sends faster than the station can act is told about, now
    // and then rather than once a command.
    void ReportDropped(bool atEnd) {
        const int64_t dropped = queue_.dropped();
        if (dropped == reported_ || (!atEnd && reported_ > 0 && sinceReport_.elapsed() < 10000))
            return;
        const std::string text = "the automation line sent commands faster than the station "
                                 "could carry them out: " +
                                 std::to_string(dropped) + " dropped so far";
        TheJournal().Tell({"automation-dropped", "", kNoJournalNumber, kNoJournalNumber, text},
                          text);
        reported_ = dropped;
        sinceReport_.start();
    }

private:
    void CarryOut() {
        for (const SerialCommand& command : queue_.TakeAll())
            engine_.OnAutomationCommand(command.code, command.name);
        ReportDropped(false);
    }

    Engine& engine_;
    SerialCommandQueue queue_;
    int64_t reported_ = 0;
    QElapsedTimer sinceReport_;
};

// A later start in a folder whose station runs: hand the start over and leave without touching
// any device.
int HandOver(platform::StationInstance& instance, const Settings& settings,
             const StartSwitches& switches) {
    using Handover = platform::StationInstance::Handover;
    const auto request = switches.StartHidden()
                             ? platform::StationInstance::Request::SendToBackground
                             : platform::StationInstance::Request::BringForward;
    switch (instance.SendToRunning(request)) {
    case Handover::Delivered:
        return 0;
    case Handover::OtherUser:
        std::fprintf(stderr, "kelvo: a station of another user is running in %s; not started\n",
                     settings.programFolder.c_str());
        return 1;
    case Handover::NoAnswer:
        break;
    }
    std::fprintf(stderr, "kelvo: a station is running in %s but did not answer\n",
                 settings.programFolder.c_str());
    return 1;
}

bool Connects(const std::string& path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

// Whether a desktop answers, so that the window can open: a Wayland compositor or an X server
// at the session's addresses. Qt's own platforms without a screen count as none.
bool DisplayAvailable() {
    const std::string platform = qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
    if (platform.rfind("offscreen", 0) == 0 || platform.rfind("minimal", 0) == 0) return false;
    const std::string wayland = qEnvironmentVariable("WAYLAND_DISPLAY").toStdString();
    if (!wayland.empty()) {
        const std::string runtime = qEnvironmentVariable("XDG_RUNTIME_DIR").toStdString();
        if (Connects(wayland[0] == '/' ? wayland : runtime + "/" + wayland, false)) return true;
    }
    const std::string x = qEnvironmentVariable("DISPLAY").toStdString();
    if (x.empty()) return false;
    if (x[0] != ':') return true; // a remote display: Qt finds out
    const std::string number = x.substr(1, x.find('.') - 1);
    const std::string socket = "/tmp/.X11-unix/X" + number;
    return Connects(socket, true) || Connects(socket, false);
}

// Qt ends the process with exit() from inside the event loop when the display goes away (a
// log-off, an X server that dies). The engine then still runs: its recordings are finished
// with exact headers and the journal says why, before the process is gone.
Engine* engineAtExit = nullptr;

void FinishAtExit() {
    Engine* engine = engineAtExit;
    if (!engine) return;
    engineAtExit = nullptr;
    engine->CleanUp();
    CloseStationJournal("the display went away");
}

// The session ending, a signal or a later start's close: every way out ends here.
struct StationExit {
    std::string why = "the event loop ended";
    bool asked = false; // a quit request, not the operator's close
};

int RunStation(int argc, char** argv, const StartSwitches& switches) {
    const bool windowed = !switches.service && DisplayAvailable();
    std::unique_ptr<QCoreApplication> application;
    if (windowed) {
        auto widgets = std::make_unique<QApplication>(argc, argv);
        // Hiding to the notification area or closing a help window must not end the station.
        widgets->setQuitOnLastWindowClosed(false);
        application = std::move(widgets);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication& app = *application;
    const Settings& settings = TheSettings();
    // One station per folder, held until this function returns.
    platform::StationInstance instance(settings.programFolder);
    switch (instance.Acquire()) {
    case platform::StationInstance::Claim::Taken:
        break;
    case platform::StationInstance::Claim::Running:
        return HandOver(instance, settings, switches);
    case platform::StationInstance::Claim::Failed:
        std::fprintf(stderr, "kelvo: %s\n", instance.error().c_str());
        return 1;
    }
    StationExit ending;
    Engine* running = nullptr;  // reloads wait until the engine is set up
    MainFrame* frame = nullptr; // the window, while there is one
    auto quit = [&app, &ending, &frame](std::string why) {
        ending.why = std::move(why);
        ending.asked = true;
        if (frame)
            frame->RequestQuit();
        else
            app.quit();
    };
    InstallStationSignals([&running, &quit](StationSignal signal, int signalNumber) {
        if (signal == StationSignal::Reload) {
            if (running) running->ReloadSchedules(SignalWhy(signalNumber));
            return;
        }
        quit(SignalWhy(signalNumber));
    });
    const bool listening =
        instance.Listen([&quit, &frame](platform::StationInstance::Request request) {
            using Request = platform::StationInstance::Request;
            if (request == Request::Close) {
                quit("closed by a later start");
                return;
            }
            if (frame) frame->HandOver(request == Request::BringForward);
        });
    // The station still records and plays; only later starts cannot reach it.
    if (!listening)
        std::fprintf(stderr, "kelvo: %s; later starts cannot hand over\n",
                     instance.error().c_str());

    // The sound system's device scan is slow on some hosts (a JACK client per device): pay it
    // now, not in the first scheduled play.
    platform::audio::WaveOutCount();
    platform::audio::WaveInCount();

    OpenStationJournal(settings.settingsFile.path(), settings.programFolder, switches.service);
    Engine engine(settings);
    engine.SetUp();
    running = &engine;
    JournalMissedItems(engine.collection());
    // The automation reader starts once the settings file is known; its file commands are
    // carried out on this thread, a batch at a time, so a flooded line neither fills the
    // memory nor keeps a stop waiting.
    AutomationInbox inbox(engine);
    Serial serial;
    serial.SetSettingsPaths(settings.settingsFile.path(), settings.DcbPath());
    serial.SetTarget([&inbox](int code, std::string name) { inbox.Take(code, std::move(name)); });
    serial.StartThread(kPriorityLowest);
    if (::isatty(STDERR_FILENO))
        std::fprintf(stderr, "Kelvora %s: the station runs in %s (Ctrl+C stops it)\n",
                     KELVORA_VERSION, settings.programFolder.c_str());

    std::unique_ptr<MainFrame> window;
    if (windowed) {
        window = std::make_unique<MainFrame>(engine);
        frame = window.get();
        // After the hardware settings the reader starts again, reading its settings afresh.
        ui::InstallDialogCommands(*frame->dialog(), engine, [&serial] {
            serial.StopThread();
            serial.StartThread(kPriorityLowest);
        });
        ui::InstallFileCommands(*frame->dialog(), engine);
        QObject::connect(frame, &MainFrame::Finished, &app, [&app, &ending] {
            if (!ending.asked) ending.why = "closed by the operator";
            app.quit();
        });
        // The session is ending: the station closes without the background question.
        QObject::connect(qApp, &QGuiApplication::commitDataRequest, frame,
                         [&quit](QSessionManager&) { quit("the desktop session ended"); });
        frame->Start(switches.StartHidden());
    } else if (!switches.service) {
        std::fprintf(stderr, "kelvo: no display; the station runs headless\n");
    }

    if (windowed) {
        static const bool registered = std::atexit(FinishAtExit) == 0;
        if (registered) engineAtExit = &engine;
    }
    const int result = app.exec();
    engineAtExit = nullptr;
    running = nullptr;
    serial.ClearTarget();
    engine.CleanUp();
    frame = nullptr;
    window.reset();
    serial.StopThread();
    inbox.ReportDropped(true);
    CloseStationJournal(ending.why);
    return result;
}

} // namespace

int RunProgram(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (first == "--version") {
        std::printf("Kelvora %s\n", KELVORA_VERSION);
        return 0;
    }
    TheSettings().InitFromRunningProgram();
    InitStationClockFromEnvironment();
    if (first == "--print-schedules") return ::PrintSchedules();
    if (first.rfind("--print-schedules=", 0) == 0)
        return PrintSchedulesPdf(first.substr(sizeof "--print-schedules=" - 1), argc, argv);
    if (first == "--journal") {
        const int lines = argc > 2 ? std::atoi(argv[2]) : 50;
        return PrintJournal(lines > 0 ? lines : 50);
    }
    if (first == "--missed") return PrintMissed();
    if (first == "--list-devices") return ListDevices();
    if (first == "--check") return CheckSchedules();
    if (first == "--register" || first == "--unregister")
        return RegisterFromCommandLine(first == "--register", argc > 2 ? argv[2] : "");
    if (!first.empty() && first.rfind("--", 0) == 0) {
        std::fprintf(stderr, "kelvo: unknown option %s\n%s", first.c_str(), kUsage);
        return 2;
    }

    switch (RunModeFromProgramFile(argc > 0 ? argv[0] : "kelvo")) {
    case RunMode::Install:
        return InstallApplication(argc, argv, RunningProgramFile());
    case RunMode::Uninstall:
        return UninstallApplication(argc, argv, RunningProgramFile());
    case RunMode::Station:
        break;
    }
    return RunStation(argc, argv, SwitchesFromFirstArgument(first));
}
