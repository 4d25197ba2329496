#include "app/Startup.h"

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
#include "ui/SchedulePrinter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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
    "  /service           run as a system service (headless)\n"
    "  /logon             start in the background (from the session's autostart)\n"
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
    "Environment: KELVORA_CLOCK=dd/mm/yy-hh:mm:ss starts a virtual clock there (for trying\n"
    "schedules); the machine's clock is never touched then.\n";

int PrintSchedules() {
    Settings& settings = TheSettings();
    AudioCollection collection(settings.schedulesFolder, settings.recordingsFolder);
    DueItemTable table;
    collection.RefreshFiles(table, "", 0);
    std::string text = ScheduleListingHeading();
    for (const std::string& block : ScheduleListingBlocks(collection))
        text += block;
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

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

int RunStation(int argc, char** argv, const StartSwitches& switches) {
    QCoreApplication app(argc, argv);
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
    std::string why = "the event loop ended";
    Engine* running = nullptr; // reloads wait until the engine is set up
    InstallStationSignals([&app, &why, &running](StationSignal signal, int signalNumber) {
        if (signal == StationSignal::Reload) {
            if (running) running->ReloadSchedules(SignalWhy(signalNumber));
            return;
        }
        why = SignalWhy(signalNumber);
        app.quit();
    });
    const bool listening =
        instance.Listen([&app, &why](platform::StationInstance::Request request) {
            if (request != platform::StationInstance::Request::Close) return;
            why = "closed by a later start";
            app.quit();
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

    const int result = app.exec();
    running = nullptr;
    serial.ClearTarget();
    engine.CleanUp();
    serial.StopThread();
    inbox.ReportDropped(true);
    CloseStationJournal(why);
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
    if (first == "--print-schedules") return PrintSchedules();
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
        std::fprintf(stderr, "kelvo: the installer is not part of this build yet\n");
        return 1;
    case RunMode::Uninstall:
        std::fprintf(stderr, "kelvo: the uninstaller is not part of this build yet\n");
        return 1;
    case RunMode::Station:
        break;
    }
    return RunStation(argc, argv, SwitchesFromFirstArgument(first));
}
