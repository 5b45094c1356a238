// nsh_device_steps: a hand tool on platform/device's DeviceHandle for looking at the simulated
// machine's devices from outside, as a program does. Steps run in order in one process, so one
// handle can stay open (and own a disk) while another acts:
//   open NAME PATH          open PATH for read and write, sharing read and write
//   query NAME PATH         open PATH for queries only (no data access), as any account may
//   ioctl NAME CODE OUTSIZE [HEX]   one control request (input bytes in hexadecimal)
//   read NAME OFFSET LENGTH         read bytes; prints how many came and the first 16
//   write NAME OFFSET LENGTH        write LENGTH bytes of 0x5A
//   close NAME
//   run PROGRAM ARGS... ;           run a program (no shell) and wait for it
// Each step prints one line: the step, "ok" or "error N", and what came back.
#include "platform/device/DeviceHandle.h"
#include "platform/text/Utf8.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using nsh::device::DeviceHandle;

namespace {

constexpr uint32_t kAccess = 0x80000000u | 0x40000000u; // GENERIC_READ | GENERIC_WRITE
constexpr uint32_t kShare = 1 | 2;                       // share read and write
constexpr uint32_t kLargest = 1u << 20;

std::string hex(const std::vector<uint8_t>& bytes, size_t count)
{
    std::string text;
    char two[4];
    for (size_t i = 0; i < bytes.size() && i < count; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        text += two;
    }
    return text;
}

bool number(const char* text, uint64_t& value)
{
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    return end && *end == 0 && end != text;
}

bool bytesOf(const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.size() % 2)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t byte = 0;
        if (!number(("0x" + text.substr(i, 2)).c_str(), byte))
            return false;
        bytes.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: nsh_device_steps STEP...  (open NAME PATH | query NAME PATH | ioctl NAME CODE OUTSIZE [HEX] |"
                         " read NAME OFFSET LENGTH | write NAME OFFSET LENGTH | close NAME | run PROGRAM ARGS... ;)\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::map<std::string, DeviceHandle> handles;
    size_t i = 0;
    auto take = [&](size_t n) { return i + n <= args.size(); };
    while (i < args.size()) {
        const std::string step = args[i++];
        if ((step == "open" || step == "query") && take(2)) {
            const std::string name = args[i], path = args[i + 1];
            i += 2;
            uint32_t error = 0;
            DeviceHandle handle = DeviceHandle::open(nsh::text::fromUtf8Lenient(path), step == "open" ? kAccess : 0, kShare, &error);
            if (handle.isValid())
                std::printf("%s %s %s: ok\n", step.c_str(), name.c_str(), path.c_str());
            else
                std::printf("%s %s %s: error %u\n", step.c_str(), name.c_str(), path.c_str(), error);
            handles[name] = std::move(handle);
        } else if (step == "ioctl" && take(3)) {
            const std::string name = args[i];
            uint64_t code = 0, outSize = 0;
            std::vector<uint8_t> in;
            if (!number(args[i + 1].c_str(), code) || !number(args[i + 2].c_str(), outSize) || outSize > kLargest)
                return usage();
            i += 3;
            if (i < args.size() && bytesOf(args[i], in))
                ++i;
            std::vector<uint8_t> out(outSize, 0);
            uint32_t returned = 0, error = 0;
            bool ok = handles[name].control(static_cast<uint32_t>(code), in.data(), static_cast<uint32_t>(in.size()), out.data(),
                                            static_cast<uint32_t>(outSize), &returned, &error);
            out.resize(ok ? returned : 0);
            if (ok)
                std::printf("ioctl %s 0x%llX: ok, %u bytes %s\n", name.c_str(), static_cast<unsigned long long>(code), returned,
                            hex(out, 64).c_str());
            else
                std::printf("ioctl %s 0x%llX: error %u\n", name.c_str(), static_cast<unsigned long long>(code), error);
        } else if ((step == "read" || step == "write") && take(3)) {
            const std::string name = args[i];
            uint64_t offset = 0, length = 0;
            if (!number(args[i + 1].c_str(), offset) || !number(args[i + 2].c_str(), length) || length > kLargest)
                return usage();
            i += 3;
            std::vector<uint8_t> buffer(length, step == "write" ? 0x5A : 0);
            uint32_t done = 0, error = 0;
            bool ok = step == "read" ? handles[name].read(offset, buffer.data(), static_cast<uint32_t>(length), &done, &error)
                                     : handles[name].write(offset, buffer.data(), static_cast<uint32_t>(length), &done, &error);
            if (!ok)
                std::printf("%s %s at %llu: error %u\n", step.c_str(), name.c_str(), static_cast<unsigned long long>(offset), error);
            else if (step == "read")
                std::printf("read %s at %llu: ok, %u bytes %s\n", name.c_str(), static_cast<unsigned long long>(offset), done,
                            hex(buffer, 16).c_str());
            else
                std::printf("write %s at %llu: ok, wrote %u\n", name.c_str(), static_cast<unsigned long long>(offset), done);
        } else if (step == "close" && take(1)) {
            handles[args[i]].close();
            std::printf("close %s: ok\n", args[i].c_str());
            ++i;
        } else if (step == "run" && take(1)) {
            std::vector<char*> command;
            while (i < args.size() && args[i] != ";")
                command.push_back(args[i++].data());
            if (i < args.size())
                ++i;
            if (command.empty())
                return usage();
            command.push_back(nullptr);
            std::fflush(stdout);
            pid_t child = fork();
            if (child == 0) {
                execvp(command[0], command.data());
                _exit(127);
            }
            int status = 0;
            waitpid(child, &status, 0);
            std::printf("run %s: exit %d\n", command[0], WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        } else {
            return usage();
        }
        std::fflush(stdout);
    }
    return 0;
}
