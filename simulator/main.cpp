// nsh_simulator: runs the simulated machine (serve) and acts on a running one (plug, unplug,
// press, session, status, and the fault and media commands that tests use).
#include "platform/device/SimulatorConnection.h"
#include "platform/io/Descriptor.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/setup/SetupTypes.h"
#include "simulator/Machine.h"
#include "simulator/MachineFile.h"
#include "simulator/MachineSettings.h"
#include "simulator/SimulatorControl.h"
#include "simulator/SimulatorServer.h"
#include "simulator/kernel/MachineKernel.h"
#include "simulator/setup/MachineDevnodes.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace nsh::simulator;
using nlohmann::json;

namespace {

// How long an orderly stop may take after SIGTERM or SIGINT.
constexpr time_t kStopGraceSeconds = 10;

void usage()
{
    std::fprintf(stderr,
                 "usage: nsh_simulator serve MACHINE_FILE\n"
                 "       nsh_simulator plug NAME\n"
                 "       nsh_simulator unplug NAME\n"
                 "       nsh_simulator press NAME [--hold SECONDS]   (default %.1f s, seen by every 400 ms\n"
                 "                                button poll; a hold over 1.3 s is a long press)\n"
                 "       nsh_simulator session lock|unlock|logoff|logon|connect|disconnect\n"
                 "       nsh_simulator status\n"
                 "       nsh_simulator device NAME enable|disable|propchange|start|stop\n"
                 "       nsh_simulator fault [--drive NAME] [--call CALL] [--code CODE] [--error N]\n"
                 "                           [--delay-ms N] [--times N] [--firmware HOOK]\n"
                 "                           [--kind error|short|corrupt|timeout|remove] [--bytes N]\n"
                 "       nsh_simulator fault clear\n"
                 "       nsh_simulator in-use NAME on|off\n"
                 "       nsh_simulator media NAME MEDIA_FILE\n",
                 kDefaultPressHoldSeconds);
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "nsh_simulator: %s\n", message.c_str());
    return 1;
}

// Copies the machine file into the machine folder with the source's permission bits less group and
// others' write (a private file, which may hold a k7's cipher key, stays private), through
// a new file of its own and a rename, so a file or a link planted at the name is replaced, never
// written through.
bool copyMachineFile(const std::filesystem::path& source, const std::filesystem::path& copy, std::string& error)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            ::close(in);
        error = source.string() + ": the machine file cannot be copied";
        return false;
    }
    // Never writable by group or others: the copy is what the machine reads back, cipher key included.
    const mode_t mode = st.st_mode & 0755;
    std::filesystem::path temporary = copy;
    temporary += ".new";
    ::unlink(temporary.c_str());
    int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool copied = out >= 0 && ::fchmod(out, mode) == 0 && nsh::io::copyAll(in, out);
    ::close(in);
    if (out >= 0)
        ::close(out);
    if (!copied || ::rename(temporary.c_str(), copy.c_str()) != 0) {
        ::unlink(temporary.c_str());
        error = copy.string() + ": the machine file's copy cannot be written";
        return false;
    }
    return true;
}

int serve(const std::string& machineFile)
{
    MachineDescription description;
    std::string error;
    if (!loadMachineFile(machineFile, description, error))
        return fail(error);
    // A second machine must not touch the state or the session of the one that runs.
    if (SimulatorServer::isServing(nsh::paths::simulatorSocket()))
        return fail(nsh::paths::simulatorSocket().string() + ": a machine is already running there");

    // SIGTERM and SIGINT are taken by sigwait on this thread; every other thread blocks them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto stateDirectory = nsh::paths::machineDirectory();
    Machine machine(description, stateDirectory);
    // The kernel host: libTELMUDRV.so from beside the program, the eSATA disks' kernel stacks.
    // Its clock is virtual and moves on by every timed wait that would block: the driver's
    // pauses (the start's 4 s passes, the 0.5 s retries) and the time-outs of requests that do
    // not come back pass at once, in their order; untimed waits (the disk lock) wait as ever.
    for (const auto& service : description.installedDrivers)
        if (!nsh::simulator::kernelhost::installDriverService(std::wstring(service.begin(), service.end()), error))
            return fail(service + ": " + error);
    nsh::simulator::kernelhost::HostOptions kernelOptions;
    kernelOptions.virtualClock = true;
    kernelOptions.autoAdvance = true;
    nsh::simulator::kernelhost::MachineKernel kernel(machine, kernelOptions);
    if (!machine.start(error))
        return fail(error);
    // The description the machine runs, for people and tools that look at the machine folder.
    if (!copyMachineFile(machineFile, stateDirectory / "machine.json", error))
        std::fprintf(stderr, "nsh_simulator: %s\n", error.c_str());
    if (!publishMachineSettings(description, error) || !publishSession(machine.session(), getpid(), error))
        return fail(error);
    if (!prepareSessionFolders(machine.session(), error))
        std::fprintf(stderr, "nsh_simulator: %s\n", error.c_str());
    // The one who asked for the change hears when the user's folders could not be made.
    machine.setSessionListener([](const SessionDescription& session, std::string& why) {
        if (!publishSession(session, getpid(), why))
            std::fprintf(stderr, "nsh_simulator: %s\n", why.c_str());
        if (prepareSessionFolders(session, why))
            return true;
        std::fprintf(stderr, "nsh_simulator: %s\n", why.c_str());
        return false;
    });

    // The device installer: driver packages, the class co-installers, new disks.
    nsh::simulator::setup::InstallerSettings installerSettings;
    installerSettings.windowsFolder = stateDirectory / "windows";
    installerSettings.traceFile = stateDirectory / "setup-trace.log";
    std::sscanf(description.windowsVersion.c_str(), "%u.%u", &installerSettings.windowsMajor,
                &installerSettings.windowsMinor);
    nsh::simulator::setup::DriverLoader loader;
    loader.load = [&kernel](const std::wstring& service, const std::wstring&) { return kernel.startService(service); };
    loader.unload = [&kernel](const std::wstring& service) { return kernel.stopService(service); };
    loader.loaded = [&kernel](const std::wstring& service) { return kernel.host().serviceRunning(service); };
    nsh::simulator::setup::MachineDeviceInstaller deviceInstaller(machine, installerSettings, loader);

    SimulatorServer server(machine);
    server.setSetupHandler([&](const json& request, const Caller& caller) { return deviceInstaller.handle(request, caller); });
    server.setEventObserver([&](const json& event) { deviceInstaller.observe(event); });
    if (!server.start(nsh::paths::simulatorSocket(), error))
        return fail(error);
    std::fprintf(stderr, "nsh_simulator: serving %s at %s\n", machineFile.c_str(), nsh::paths::simulatorSocket().c_str());

    int signal = 0;
    sigwait(&signals, &signal);
    std::fprintf(stderr, "nsh_simulator: stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    // The machine ends on the signal whatever its drives do: when the orderly end (the server's
    // connections, then every disk's stack) has not come after the grace, or a second signal
    // comes, the process ends without it.
    std::thread([signals] {
        // The wait is interrupted without a signal of its own at times (the leak checker stops
        // every thread at the process's end): it goes on for what is left of the grace.
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += kStopGraceSeconds;
        siginfo_t info{};
        int again = -1;
        for (;;) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
            if (left.tv_nsec < 0) {
                left.tv_nsec += 1000000000L;
                --left.tv_sec;
            }
            if (left.tv_sec < 0)
                break;
            again = sigtimedwait(&signals, &info, &left);
            if (again >= 0 || errno != EINTR)
                break;
        }
        std::fprintf(stderr, "nsh_simulator: %s; ending without an orderly stop\n",
                     again > 0 ? "signalled again" : "the machine did not stop in time");
        std::fflush(stderr);
        ::_exit(1);
    }).detach();
    server.stop();
    return 0;
}

// A state change of a drive's disk as the device manager asks it: through the class installer, so
// that the disk class's co-installers see it first. Needs administrative rights.
int deviceCommand(const std::string& drive, const std::string& change)
{
    json reply;
    if (!nsh::device::simulatorQuery(json{{"op", "setup"}, {"call", "changeDriveState"}, {"drive", drive}, {"change", change}},
                                     reply))
        return fail("no machine is running at " + nsh::paths::simulatorSocket().string());
    const uint32_t error = reply.is_object() && reply.contains("error") && reply["error"].is_number_unsigned()
                               ? reply["error"].get<uint32_t>()
                               : nsh::setup::ERROR_GEN_FAILURE;
    if (error == 0)
        return 0;
    std::fprintf(stderr, "nsh_simulator: device %s %s: error %u\n", drive.c_str(), change.c_str(), error);
    return static_cast<int>(error & 0xFF) ? static_cast<int>(error & 0xFF) : 1;
}

bool parseNumber(const std::string& text, double& value)
{
    std::istringstream in(text);
    in >> value;
    return in && in.eof();
}

int faultCommand(const std::vector<std::string>& args)
{
    std::string error;
    if (args.size() == 1 && args[0] == "clear")
        return clearFaults(error) ? 0 : fail(error);
    json fault = json::object();
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) {
            usage();
            return 2;
        }
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        try {
            if (option == "--drive")
                fault["drive"] = value;
            else if (option == "--call")
                fault["call"] = value;
            else if (option == "--kind")
                fault["kind"] = value;
            else if (option == "--bytes")
                fault["bytes"] = std::stoul(value);
            else if (option == "--firmware")
                fault["firmware"] = value;
            else if (option == "--code")
                fault["code"] = value;
            else if (option == "--error")
                fault["error"] = std::stoul(value, nullptr, 0);
            else if (option == "--delay-ms")
                fault["delayMs"] = std::stoul(value);
            else if (option == "--times")
                fault["times"] = std::stoul(value);
            else {
                usage();
                return 2;
            }
        } catch (const std::exception&) {
            return fail("not a number: " + value);
        }
    }
    Fault parsed;
    if (!parseFault(fault, "fault", parsed, error))
        return fail(error);
    return injectFault(parsed, error) ? 0 : fail(error);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        usage();
        return 2;
    }
    const std::string command = args[0];
    std::string error;
    if (command == "serve" && args.size() == 2)
        return serve(args[1]);
    if ((command == "plug" || command == "unplug") && args.size() == 2) {
        bool ok = command == "plug" ? plugDrive(args[1], error) : unplugDrive(args[1], error);
        return ok ? 0 : fail(error);
    }
    if (command == "press" && (args.size() == 2 || (args.size() == 4 && args[2] == "--hold"))) {
        double hold = kDefaultPressHoldSeconds;
        if (args.size() == 4 && !parseNumber(args[3], hold))
            return fail("not a number of seconds: " + args[3]);
        return pressButton(args[1], hold, error) ? 0 : fail(error);
    }
    if (command == "session" && args.size() == 2)
        return changeSession(args[1], error) ? 0 : fail(error);
    if (command == "status" && args.size() == 1) {
        json status;
        if (!machineStatus(status, error))
            return fail(error);
        std::cout << status.dump(2) << std::endl;
        return 0;
    }
    if (command == "device" && args.size() == 3)
        return deviceCommand(args[1], args[2]);
    if (command == "fault" && args.size() >= 2)
        return faultCommand(std::vector<std::string>(args.begin() + 1, args.end()));
    if (command == "in-use" && args.size() == 3 && (args[2] == "on" || args[2] == "off"))
        return setVolumesInUse(args[1], args[2] == "on", error) ? 0 : fail(error);
    if (command == "media" && args.size() == 3) {
        std::ifstream in(args[2], std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        json document = json::parse(text.str(), nullptr, false);
        MediaDescription media;
        if (!in || document.is_discarded() || !parseMedia(document, "media", media, error))
            return fail(args[2] + ": " + (error.empty() ? "not a media description" : error));
        return writeDriveMedia(args[1], media, error) ? 0 : fail(error);
    }
    usage();
    return 2;
}
