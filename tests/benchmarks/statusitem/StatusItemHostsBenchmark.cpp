// The shipped status item as a process on a private desktop (Xvfb and a session bus of its own),
// beside the shipped service on the default simulated machine; each figure printed with its goal:
// - a host that starts after the program: trayer 3 s after it, then trayer again after the first
//   one ended; a StatusNotifierWatcher 3 s after a fresh start of the program, then a new watcher
//   after the first one ended. The time from the host's start to the icon docked in the tray or the
//   item registered with the watcher, and for a tray also from its owning the tray selection (its
//   own start-up takes seconds on a loaded machine) to the icon docked (goal 3 s each: "within a
//   few seconds");
// - the tray menu while the usb3 drive answers each request in 1.5 s (the machine's delay fault):
//   the time from a right click on the docked icon (XTest) to the menu mapped on the display
//   (goal 200 ms), each of CLICKS clicks; a picture of the first menu is kept as PICTURE;
// - at rest with 8, 16 and 32 drives whose buttons the service polls (the sixteen-button
//   machine's kinds in turn), the status item docked in a tray: the share of one core that the
//   status item, the service and the simulated machine take over IDLE_SECONDS (goals, linear in
//   the drives: the status item 0.5 % and the others 1 % for 16 drives);
// - 63 drives (the default machine's kinds in turn, each with a serial and labels of its own), the
//   service as the system account and the main program, which starts the status item, as an
//   ordinary account that is the machine's console user, with a system tray on the display: the
//   time from the main program's start to every drive listed with its name in both programs (the
//   main program's device column, the status item's menu), and the rows each misses then (goal 0),
//   as the programs' own logs say what they list.
//
//   bench_status_item_hosts [CLICKS] [PICTURE] [HOST_DELAY] [IDLE_SECONDS]
//   (default 5 clicks, status-item-slow-drive-menu.png, hosts started 3 s after the program,
//   20 s at rest)
//   bench_status_item_hosts --many-drives [COUNT] [SECONDS]   only the case of many drives (63;
//   the programs are given 120 s to list them)
#include "statusitem/DesktopHosts.h"
#include "benchmarks/BenchmarkProcesses.h"
#include "benchmarks/ButtonDriveMachine.h"
#include "system/kinds/ShippedService.h"

#include "simulator/TestMachine.h"

#include <wx/image.h>
#include <wx/init.h>

#include <X11/Xlib.h>

#include "support/TestAccount.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace nsh::test;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

fs::path programFolder()
{
    return binaryFolder().parent_path() / "bin";
}

// The programs of PROGRAMS that are not there to be run, named in one text ("" when all are): a case
// that needs one of them cannot start, and says so instead of giving a figure.
std::string missingPrograms(std::initializer_list<fs::path> programs)
{
    std::string missing;
    for (const fs::path& program : programs)
        if (::access(program.c_str(), X_OK) != 0)
            missing += (missing.empty() ? "" : ", ") + program.string();
    return missing;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void figure(const char* what, double value, double goal)
{
    std::printf("%-56s %9.1f ms goal %7.1f ms ratio %.2f %s\n", what, value, goal, value / goal,
                value <= goal ? "(met)" : "(NOT met)");
    std::fflush(stdout);
}

// The status program from the programs' folder, its output to LOG; ended (SIGTERM) with the object.
class StatusItemProgram {
public:
    explicit StatusItemProgram(const fs::path& log) : m_pid(kindstest::spawn(programFolder() / "NemroStorageHubStatusItem", {}, log)) {}
    ~StatusItemProgram()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool isRunning() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// The calls of the X test extension, found in its library at run time.
struct XTestCalls {
    int (*motion)(Display*, int, int, int, unsigned long) = nullptr;
    int (*button)(Display*, unsigned int, Bool, unsigned long) = nullptr;
    int (*key)(Display*, unsigned int, Bool, unsigned long) = nullptr;
    bool load()
    {
        void* library = dlopen("libXtst.so.6", RTLD_NOW);
        if (!library)
            return false;
        motion = reinterpret_cast<decltype(motion)>(dlsym(library, "XTestFakeMotionEvent"));
        button = reinterpret_cast<decltype(button)>(dlsym(library, "XTestFakeButtonEvent"));
        key = reinterpret_cast<decltype(key)>(dlsym(library, "XTestFakeKeyEvent"));
        return motion && button && key;
    }
};

struct Rect {
    Window window = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// The mapped override-redirect windows on the root (menus, tooltips) taller than MIN_HEIGHT.
std::vector<Rect> popups(Display* display, int minHeight)
{
    std::vector<Rect> found;
    Window root = DefaultRootWindow(display), rootReturn = 0, parentReturn = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, root, &rootReturn, &parentReturn, &children, &n))
        return found;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable && a.override_redirect &&
            a.height > minHeight)
            found.push_back({children[i], a.x, a.y, a.width, a.height});
    }
    if (children)
        XFree(children);
    return found;
}

// A tray started now: the time to its owning the tray selection, and to the icon docked in it.
struct Docking {
    double owned = -1;
    double docked = -1;
};

Docking trayDocking(const fs::path& log)
{
    Docking docking;
    auto start = Clock::now();
    XembedTray tray(log.string());
    if (tray.isRunning() && waitFor([&] {
            if (docking.owned < 0 && xembedTrayOwned())
                docking.owned = msSince(start);
            return dockedXembedClients() == 1;
        }))
        docking.docked = msSince(start);
    return docking;
}

void printDocking(const char* when, const Docking& docking)
{
    std::printf("%s: the tray owned its selection after %.1f ms\n", when, docking.owned);
    char what[96];
    std::snprintf(what, sizeof what, "%s: icon docked", when);
    figure(what, docking.docked, 3000);
    std::snprintf(what, sizeof what, "%s: icon docked after the tray was there", when);
    figure(what, docking.docked - docking.owned, 3000);
}

} // namespace

// At rest with COUNT polled button drives, the status item docked: each process's share of one
// core over WINDOW, after the start-up has settled.
void idleWithDrives(size_t count, std::chrono::seconds window)
{
    TempRoot root;
    kindstest::RunningMachine machine(
        kindstest::machineOfButtonDrives(count, fs::path(NSH_KINDS_SOURCE) / "sixteen-buttons.json", root.path()),
        root.path());
    kindstest::ShippedService service(programFolder());
    if (!machine.isReady() || !service.isRunning()) {
        std::fprintf(stderr, "%zu drives: the machine or the service did not start\n", count);
        return;
    }
    XembedTray tray((root.path() / "trayer-idle.log").string());
    tray.waitUntilManaging();
    StatusItemProgram program(root.path() / "status-item-idle.log");
    if (!program.isRunning()) {
        std::printf("%zu drives at rest: the status item could not start: no figure\n", count);
        return;
    }
    waitFor([] { return dockedXembedClients() == 1; });
    // Every drive announced and asked for its details, the launcher's start-up runs over.
    std::this_thread::sleep_for(std::chrono::seconds(10) + std::chrono::milliseconds(300) * count);
    pid_t servicePid = kindstest::processOf(programFolder() / "nemro_sh_service");
    pid_t machinePid = kindstest::processOf(kindstest::simulatorProgram());
    double item0 = kindstest::cpuSeconds(program.pid()), service0 = kindstest::cpuSeconds(servicePid),
           machine0 = kindstest::cpuSeconds(machinePid);
    auto start = Clock::now();
    std::this_thread::sleep_for(window);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    auto share = [&](pid_t pid, double before) { return 100 * (kindstest::cpuSeconds(pid) - before) / seconds; };
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%zu drives at rest, %.0f s (load average %.2f %.2f %.2f):\n", count, seconds, load[0], load[1], load[2]);
    const double drives = static_cast<double>(count);
    auto percent = [](const char* what, double value, double goal) {
        std::printf("  %-54s %8.2f %%  goal %6.2f %%  ratio %.2f %s\n", what, value, goal, value / goal,
                    value <= goal ? "(met)" : "(NOT met)");
    };
    percent("status item", share(program.pid(), item0), 0.5 * drives / 16);
    percent("service", share(servicePid, service0), drives / 16);
    percent("simulated machine", share(machinePid, machine0), drives / 16);
    std::fflush(stdout);
}

namespace benchsettings {
bool enableLogs(bool blink);
}

// A machine of the system disk and COUNT drives of the default machine's kinds that the service
// serves (k7 on eSATA, zephyr, the combination drive, the one with a button, the USB 3.0 drive), in
// turn, each with a name, serial and volume labels of its own; its console user is ACCOUNT.
// Written into FOLDER.
fs::path machineOfDefaultKinds(size_t count, const TestAccount& account, const fs::path& folder)
{
    std::ifstream in(defaultMachineFile());
    nlohmann::json machine = nlohmann::json::parse(in);
    nlohmann::json kinds = nlohmann::json::array();
    nlohmann::json drives = nlohmann::json::array();
    for (const auto& d : machine["drives"]) {
        const std::string name = d["name"];
        if (name == "system")
            drives.push_back(d);
        else if (name == "k7" || name == "zephyr" || name == "combo" || name == "combo-button" || name == "usb3")
            kinds.push_back(d);
    }
    for (size_t i = 0; i < count; ++i) {
        nlohmann::json drive = kinds[i % kinds.size()];
        // Two digits, so that no serial is another's with other digits cut off.
        char digits[24];
        std::snprintf(digits, sizeof digits, "%02zu", i + 1);
        const std::string number = digits;
        std::string serial = drive["serial"];
        serial = serial.substr(0, serial.size() - std::min(serial.size(), number.size())) + number;
        drive["name"] = drive["name"].get<std::string>() + "-" + number;
        drive["serial"] = serial;
        for (auto& partition : drive["media"]["partitions"])
            partition["label"] = partition.value("label", std::string()) + " " + number;
        drives.push_back(drive);
    }
    machine["drives"] = drives;
    machine["session"] = {{"id", 1}, {"state", "active"}, {"uid", account.uid()}, {"userName", account.name()}};
    machine["description"] = std::to_string(count) + " drives of the default machine's kinds beside a system disk";
    fs::path file = folder / ("many-" + std::to_string(count) + ".json");
    std::ofstream(file) << machine.dump(2);
    return file;
}

// The user's side of the case of many drives, in a process of the account: logging switched on in
// the user's own settings, then the main program in this process's place.
int mainProgramAsUser()
{
    if (!benchsettings::enableLogs(false)) {
        std::fprintf(stderr, "the user's settings could not be written\n");
        return 1;
    }
    const std::string program = (programFolder() / "NemroStorageHub").string();
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ::execv(argv[0], argv);
    std::fprintf(stderr, "the main program could not start\n");
    return 1;
}

// The main program started as ACCOUNT under ROOT, through this program's own user side, its output
// to LOG; its process id.
pid_t startMainProgramAs(const TestAccount& account, const fs::path& root, const fs::path& log)
{
    const fs::path home = root / "home" / std::to_string(account.uid());
    const fs::path runtime = root / ("runtime-" + std::to_string(account.uid()));
    std::error_code error;
    fs::create_directories(runtime, error);
    ::chmod(runtime.c_str(), 0700);
    if (::chown(runtime.c_str(), account.uid(), account.gid()) != 0)
        return -1;
    // The user's own environment: its name, home and runtime folder, nothing of root's bus.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string e = *entry;
        bool dropped = false;
        for (const char* name : {"HOME=", "USER=", "LOGNAME=", "XDG_", "DBUS_SESSION_BUS_ADDRESS=", "XAUTHORITY="})
            dropped = dropped || e.rfind(name, 0) == 0;
        if (!dropped)
            environment.push_back(e);
    }
    environment.push_back("HOME=" + home.string());
    environment.push_back("USER=" + account.name());
    environment.push_back("LOGNAME=" + account.name());
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    if (const char* cookie = std::getenv("XAUTHORITY"); cookie && fs::is_regular_file(cookie, error)) {
        const fs::path copy = runtime / "Xauthority";
        if (fs::copy_file(cookie, copy, fs::copy_options::overwrite_existing, error) &&
            ::chown(copy.c_str(), account.uid(), account.gid()) == 0)
            environment.push_back("XAUTHORITY=" + copy.string());
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>("--main-program-as-user"), nullptr};
    std::vector<char*> envp;
    for (std::string& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = log.string();
    const uid_t uid = account.uid();
    const gid_t gid = account.gid();
    const pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::chdir("/") != 0)
            ::_exit(120);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return child;
}

// The drives each program lists, as its log says: the device ids it listed with their names, per
// program (NemroStorageHub, NemroStorageHubStatusItem).
std::map<std::string, std::set<std::string>> listedDrives(const fs::path& log)
{
    std::map<std::string, std::set<std::string>> listed;
    std::ifstream in(log);
    static const std::regex line(R"(\t(NemroStorageHub\w*)\[\d+:\d+\] DeviceArrayController: (\S+) is listed as)");
    std::smatch match;
    for (std::string text; std::getline(in, text);)
        if (std::regex_search(text, match, line))
            listed[match[1]].insert(match[2]);
    return listed;
}

// COUNT drives, the service as the system account, the main program (and the status item it
// starts) as an ordinary account with a tray on the display: the time to every drive listed in
// each program, and the rows missing when the programs were given PATIENCE.
void manyDrives(size_t count, std::chrono::seconds patience)
{
    std::printf("== %zu drives, both programs as an ordinary account\n", count);
    const fs::path listingTool = programFolder() / "nsh_service_devices";
    if (std::string missing = missingPrograms({programFolder() / "NemroStorageHub", programFolder() / "NemroStorageHubStatusItem",
                                               listingTool});
        !missing.empty()) {
        std::printf("cannot start: %s not built: no figure\n", missing.c_str());
        return;
    }
    TestAccount account("nshbench", 4417);
    if (!account.valid()) {
        std::printf("no account could be made (needs root and useradd): skipped\n");
        return;
    }
    TempRoot root;
    fs::permissions(root.path(), fs::perms(0755));
    kindstest::RunningMachine machine(machineOfDefaultKinds(count, account, root.path()), root.path());
    // With NSH_BENCH_SERVICE_LOG set, the service logs too (where each lost text went), into the
    // system account's desktop folder under the root.
    if (std::getenv("NSH_BENCH_SERVICE_LOG"))
        benchsettings::enableLogs(true);
    kindstest::ShippedService service(programFolder());
    if (!machine.isReady() || !service.isRunning()) {
        std::fprintf(stderr, "%zu drives: the machine or the service did not start\n", count);
        return;
    }
    // The folders the service made are opened to the user as a desktop's are.
    for (const char* folder : {"run", "run/pipe"})
        fs::permissions(root.path() / folder, fs::perms(folder == std::string("run") ? 0755 : 01777));
    XembedTray tray((root.path() / "trayer-many.log").string());
    tray.waitUntilManaging();
    const fs::path log = root.path() / "home" / std::to_string(account.uid()) / "Desktop" / "Nemro Storage Hub.log";
    auto start = Clock::now();
    pid_t program = startMainProgramAs(account, root.path(), root.path() / "main-program.log");
    if (program <= 0) {
        std::printf("cannot start: the main program could not be started as %s: no figure\n", account.name().c_str());
        return;
    }
    const char* names[] = {"NemroStorageHub", "NemroStorageHubStatusItem"};
    std::map<std::string, double> complete;
    std::map<std::string, std::set<std::string>> listed;
    int ended = 0;
    waitFor(
        [&] {
            // A main program that ends before listing (it could not run as the account, or
            // failed at its start) lists nothing more: the case ends there.
            if (program > 0 && ::waitpid(program, &ended, WNOHANG) == program) {
                program = -1;
                return true;
            }
            listed = listedDrives(log);
            for (const char* name : names)
                if (!complete.count(name) && listed[name].size() >= count)
                    complete[name] = msSince(start);
            return complete.size() == std::size(names);
        },
        patience);
    listed = listedDrives(log);
    if (program < 0 && complete.size() != std::size(names)) {
        std::printf("cannot start: the main program ended (status %d) before it listed every drive: no figure; its "
                    "output: %s\n",
                    ended, (root.path() / "main-program.log").c_str());
        return;
    }
    // The drives the service serves, as its own listing tool prints them (one line a drive); a
    // tool that did not answer gives no count.
    size_t served = 0;
    int toolStatus = -1;
    if (FILE* tool = ::popen(listingTool.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, tool))
            ++served;
        toolStatus = ::pclose(tool);
    }
    if (toolStatus == 0)
        std::printf("the service serves %zu drives\n", served);
    else
        std::printf("the service's listing tool did not answer (status %d)\n", toolStatus);
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("%zu drives in the machine (load average %.2f %.2f %.2f); the logs: %s\n", count, load[0], load[1],
                load[2], log.c_str());
    for (const char* name : names) {
        if (complete.count(name))
            figure((std::string(name) + ": every drive listed").c_str(), complete[name], 30000);
        else
            std::printf("  %s: not every drive listed in %lld s (NOT met)\n", name, static_cast<long long>(patience.count()));
        const size_t missing = count - std::min(count, listed[name].size());
        std::printf("%-56s %9zu    goal %7d    %s\n", (std::string(name) + ": rows missing").c_str(), missing, 0,
                    missing == 0 ? "(met)" : "(NOT met)");
    }
    std::fflush(stdout);
    if (program > 0) {
        ::kill(program, SIGTERM);
        waitFor([&] { return ::waitpid(program, nullptr, WNOHANG) == program; }, std::chrono::seconds(10));
    }
    // The status item the main program started ends with the account's session here.
    if (pid_t item = kindstest::processOf(programFolder() / "NemroStorageHubStatusItem"); item > 0) {
        ::kill(item, SIGTERM);
        waitFor([&] { return ::kill(item, 0) != 0; }, std::chrono::seconds(10));
    }
    // NSH_BENCH_KEEP_LOG names a folder that keeps the programs' and the service's logs.
    if (const char* keep = std::getenv("NSH_BENCH_KEEP_LOG")) {
        std::error_code error;
        fs::create_directories(keep, error);
        fs::copy_file(log, fs::path(keep) / "programs.log", fs::copy_options::overwrite_existing, error);
        fs::copy_file(root.path() / "home" / std::to_string(::geteuid()) / "Desktop" / "Nemro Storage Hub.log",
                      fs::path(keep) / "service.log", fs::copy_options::overwrite_existing, error);
        fs::copy_file(root.path() / "main-program.log", fs::path(keep) / "main-program-output.log",
                      fs::copy_options::overwrite_existing, error);
    }
}


int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "--main-program-as-user")
        return mainProgramAsUser();
    int clicks = argc > 1 ? std::atoi(argv[1]) : 5;
    fs::path pictureFile = argc > 2 ? fs::path(argv[2]) : fs::path("status-item-slow-drive-menu.png");
    std::chrono::seconds hostDelay(argc > 3 ? std::atoi(argv[3]) : 3);
    std::chrono::seconds idleWindow(argc > 4 ? std::atoi(argv[4]) : 20);
    // Windows come and go while the display's tree is walked: an error on a window just gone is
    // no reason to end.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    wxInitializer toolkit;
    wxInitAllImageHandlers();
    PrivateDesktop& desktop = PrivateDesktop::get();
    if (!desktop.isRunning()) {
        std::fprintf(stderr, "no private display and session bus\n");
        return 1;
    }
    if (argc > 1 && std::string(argv[1]) == "--many-drives") {
        manyDrives(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 63,
                   std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 120));
        return 0;
    }
    if (idleWindow.count() > 0) {
        std::printf("== at rest with many drives\n");
        for (size_t count : {8, 16, 32})
            idleWithDrives(count, idleWindow);
    }
    manyDrives(63, std::chrono::seconds(120));
    TempRoot root;
    kindstest::RunningMachine machine(defaultMachineFile(), root.path());
    kindstest::ShippedService service(programFolder());
    if (!machine.isReady() || !service.isRunning()) {
        std::fprintf(stderr, "the machine or the service did not start\n");
        return 1;
    }

    std::printf("== a tray that starts after the status item\n");
    {
        StatusItemProgram program(root.path() / "status-item-1.log");
        std::this_thread::sleep_for(hostDelay);
        Docking first = trayDocking(root.path() / "trayer-1.log");
        waitFor([] { return !xembedTrayOwned() && dockedXembedClients() == 0; });
        Docking again = trayDocking(root.path() / "trayer-2.log");
        printDocking("trayer started after the item", first);
        printDocking("trayer started again", again);
    }

    std::printf("== the menu while usb3 answers each request in 1.5 s\n");
    {
        XembedTray tray((root.path() / "trayer-3.log").string());
        waitFor([] { return xembedTrayOwned(); });
        auto start = Clock::now();
        StatusItemProgram program(root.path() / "status-item-2.log");
        Display* display = XOpenDisplay(nullptr);
        XTestCalls xtest;
        std::vector<DockedClient> docked;
        if (!display || !xtest.load() || !waitFor([&] { return !(docked = dockedXembedClientPlaces()).empty(); })) {
            std::fprintf(stderr, "no docked icon or no XTest\n");
            return 1;
        }
        // For comparison: the program's own start with the tray already there.
        std::printf("with the tray already there, the icon docked %.1f ms after the program's start\n", msSince(start));
        // The drives are known and listed before the drive turns slow.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        if (kindstest::simulator({"fault", "--drive", "usb3", "--delay-ms", "1500"}) != 0) {
            std::fprintf(stderr, "the delay fault could not be set\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        int screen = DefaultScreen(display);
        unsigned int escape = XKeysymToKeycode(display, XStringToKeysym("Escape"));
        std::vector<double> times;
        for (int click = 0; click < clicks; ++click) {
            std::set<Window> before;
            for (const Rect& popup : popups(display, 0))
                before.insert(popup.window);
            const DockedClient& icon = docked.front();
            xtest.motion(display, screen, icon.x + icon.width / 2, icon.y + icon.height / 2, 0);
            auto start = Clock::now();
            xtest.button(display, 3, True, 0);
            xtest.button(display, 3, False, 0);
            XFlush(display);
            std::optional<Rect> menu;
            bool shown = waitFor([&] {
                for (const Rect& popup : popups(display, 40))
                    if (!before.count(popup.window))
                        menu = popup;
                return menu.has_value();
            }, std::chrono::seconds(60));
            double elapsed = shown ? msSince(start) : -1;
            times.push_back(elapsed);
            char what[80];
            std::snprintf(what, sizeof what, "right click %d: menu on the display", click + 1);
            figure(what, elapsed, 200);
            if (shown && click == 0) {
                // The menu's first drawing follows its mapping.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                std::printf("menu picture %s: %s\n", pictureFile.c_str(),
                            keepScreenPicture(menu->x, menu->y, menu->width, menu->height, pictureFile.string()) ? "kept" : "not kept");
            }
            xtest.key(display, escape, True, 0);
            xtest.key(display, escape, False, 0);
            XFlush(display);
            waitFor([&] { return !menu || popups(display, 40).size() <= before.size(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        kindstest::simulator({"fault", "clear"});
        XCloseDisplay(display);
    }
    waitFor([] { return !xembedTrayOwned(); });

    std::printf("== a StatusNotifierWatcher that starts after the status item\n");
    {
        StatusItemProgram program(root.path() / "status-item-3.log");
        std::this_thread::sleep_for(hostDelay);
        double first = -1, again = -1;
        {
            auto start = Clock::now();
            StatusNotifierWatcher watcher(desktop.busAddress());
            if (watcher.isServing() && waitFor([&] { return watcher.items().size() == 1; }))
                first = msSince(start);
        }
        {
            auto start = Clock::now();
            StatusNotifierWatcher watcher(desktop.busAddress());
            if (watcher.isServing() && waitFor([&] { return watcher.items().size() == 1; }))
                again = msSince(start);
        }
        figure("watcher started after the item: item registered", first, 3000);
        figure("watcher started again: item registered", again, 3000);
    }
    return 0;
}
