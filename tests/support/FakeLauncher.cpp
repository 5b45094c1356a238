// A stand-in for the console launcher in tests: the first word picks a behaviour, and every answer
// line ends with CR LF as the launcher's do. Started as "xdg-open" it records the target it was
// asked to open instead.
#include "support/WaitFor.h"
#include "support/WriteAll.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Each run picks one behaviour, first by the program's own name and then by its first argument,
// and reports through standard output or a file named by the caller. Where a file's content
// matters, it is written beside its final name and renamed into place, so a reader waiting for
// that name never finds half of it. An unknown word, or one with too few arguments, prints nothing
// and still exits 0.
extern char** environ;

namespace {

using nsh::test::writeAll;

// Goes straight to the descriptor, so no text sits in a stdio buffer when a signal ends the
// process.
void line(const std::string& text)
{
    writeAll(STDOUT_FILENO, text + "\r\n");
}

// readlink adds no terminating zero, so the string is built from the returned length; a failed
// lookup gives "closed".
std::string target(int fd)
{
    char buffer[4096];
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "closed";
}

// Who this process is and what it was given: one item a line.
std::string identity()
{
    std::ostringstream out;
    out << "uid=" << getuid() << "\r\n" << "euid=" << geteuid() << "\r\n" << "gid=" << getgid() << "\r\n";
    // The first call only asks for the number of groups; a failure's -1 is raised to 0 because as
    // a size_t it would be enormous.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    int count = getgroups(static_cast<int>(groups.size()), groups.data());
    std::string list;
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            list += ',';
        list += std::to_string(groups[static_cast<size_t>(i)]);
    }
    out << "groups=" << list << "\r\n";
    out << "sid=" << getsid(0) << "\r\n";
    out << "fd0=" << target(0) << "\r\n" << "fd1=" << target(1) << "\r\n" << "fd2=" << target(2) << "\r\n";
    std::string fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // Listing the folder opens a descriptor of its own, which is left out of the list.
        int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
                continue;
            if (!fds.empty())
                fds += ',';
            fds += entry->d_name;
        }
        ::closedir(dir);
    }
    out << "fds=" << fds << "\r\n";
    for (char** e = environ; *e != nullptr; ++e)
        out << "env:" << *e << "\r\n";
    return out.str();
}

bool exists(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string self = argv[0];
    // With no slash in the name, npos + 1 wraps to 0 and the whole name is compared.
    if (self.substr(self.find_last_of('/') + 1) == "xdg-open") {
        const char* record = std::getenv("FAKE_XDG_OPEN_RECORD");
        if (record != nullptr && argc > 1) {
            // The temporary stream closes at the end of this statement, so the content is written
            // out before the rename.
            std::ofstream(std::string(record) + ".part") << argv[1];
            std::rename((std::string(record) + ".part").c_str(), record);
        }
        return 0;
    }
    if (argc < 2)
        return 0;
    std::string word = argv[1];
    if (word == "Echo") {
        for (int i = 2; i < argc; ++i)
            line(argv[i]);
    } else if (word == "Raw" && argc > 2) {
        writeAll(STDOUT_FILENO, argv[2]);
    } else if (word == "Big" && argc > 2) {
        size_t wanted = std::strtoul(argv[2], nullptr, 10);
        std::string text;
        // Whole 32-byte lines are added until the size is reached: 100 asked gives four lines, 128
        // bytes, and then the end mark.
        for (size_t i = 0; text.size() < wanted; ++i) {
            char item[64];
            std::snprintf(item, sizeof item, "line %06zu of the long answer\r\n", i);
            text += item;
        }
        writeAll(STDOUT_FILENO, text + "*END*\r\n");
    } else if (word == "Bytes" && argc > 2) {
        // Exactly N bytes, one line without an end.
        writeAll(STDOUT_FILENO, std::string(std::strtoul(argv[2], nullptr, 10), 'x'));
    } else if (word == "Linger") {
        pid_t child = ::fork();
        if (child == 0) {
            // Keeps the answer pipe open long after the launcher itself has ended.
            ::alarm(120);
            ::pause();
            _exit(0);
        }
        // The parent answers without waiting for the child, and the second line gives the child's
        // pid.
        line("*OK*");
        line(std::to_string(child));
    } else if (word == "Hang" && argc > 2) {
        std::ofstream(std::string(argv[2]) + ".part") << getpid();
        std::rename((std::string(argv[2]) + ".part").c_str(), argv[2]);
        // Sent after the rename, so whoever reads this answer can already find the pid file.
        line("*OK*");
        ::alarm(120);
        ::pause();
    } else if (word == "Meet" && argc > 4) {
        // Answers only when the other run is there at the same time.
        std::string folder = argv[2];
        // The own mark comes before the wait: runs given "a b" and "b a" would otherwise both wait
        // in vain.
        std::ofstream(folder + "/" + argv[3]) << "here";
        bool met = nsh::test::waitFor([&] { return exists(folder + "/" + argv[4]); });
        line(met ? "*OK*" : "*FAILED*");
        line("met");
    } else if (word == "Identity") {
        writeAll(STDOUT_FILENO, identity());
    } else if (word == "IdentityTo" && argc > 2) {
        // Collected before the report file is opened, so that file's descriptor is not in the
        // list.
        std::string report = identity();
        std::ofstream(std::string(argv[2]) + ".part") << report;
        std::rename((std::string(argv[2]) + ".part").c_str(), argv[2]);
    } else if (word == "Touch" && argc > 2) {
        std::ofstream(argv[2]) << "ran";
        line("*OK*");
    }
    return 0;
}
