// The launcher the kinds' tests put beside the shipped service: it records each run (its start on
// the monotonic clock and its words) in $NSH_ROOT/kinds-launcher/calls.txt and answers
// GetEventAction from the file "action-DEVICE-EVENT" of that folder (two lines: action, option).
// With the file "blink-preference" there, GetBlinkPreference is answered "*OK*" (the user's
// preference opens the main program on each drive that arrives), and an Execute run takes the
// milliseconds the file "execute-ms" holds (the main program's handling of the hand-over) before
// it answers. Every other query fails, so the service keeps its defaults.
#include "support/WriteAll.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using nsh::test::writeAll;

void answer(const std::string& line)
{
    writeAll(STDOUT_FILENO, line + "\r\n");
}

// Only names of letters, digits and "_" pick a file; anything else picks none.
bool plainName(const std::string& text)
{
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return !text.empty();
}

} // namespace

int main(int argc, char** argv)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const char* root = std::getenv("NSH_ROOT");
    std::string folder = std::string(root != nullptr ? root : "/tmp") + "/kinds-launcher";
    std::string record = std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "\t";
    for (int i = 1; i < argc; ++i)
        record += std::string(i > 1 ? "|" : "") + argv[i];
    int fd = ::open((folder + "/calls.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeAll(fd, record + "\n");
        ::close(fd);
    }
    std::string word = argc > 1 ? argv[1] : "";
    if (word == "GetEventAction" && argc == 5 && plainName(argv[2]) && plainName(argv[3])) {
        std::ifstream in(folder + "/action-" + argv[2] + "-" + argv[3]);
        std::string action, option;
        if (std::getline(in, action) && std::getline(in, option)) {
            answer("*OK*");
            answer(action);
            answer(option);
            return 0;
        }
    } else if (word == "GetBlinkPreference" && ::access((folder + "/blink-preference").c_str(), F_OK) == 0) {
        answer("*OK*");
        return 0;
    } else if (word == "ExecuteForEvent" || word == "Execute") {
        long ms = 0;
        if (word == "Execute" && (std::ifstream(folder + "/execute-ms") >> ms) && ms > 0 && ms <= 10000) {
            timespec pause{ms / 1000, (ms % 1000) * 1000000};
            while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
        answer("*OK*");
        return 0;
    }
    answer("*FAILED*");
    return 0;
}
