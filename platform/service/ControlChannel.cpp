// Control socket paths, the run folder and the records of the control socket.
#include "platform/service/ControlChannel.h"

#include "platform/paths/RuntimePaths.h"
#include "platform/text/Utf8.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsh::service::channel {

namespace fs = std::filesystem;

namespace {

// Locates the socket and lock files of a service in the run folder and packs the request and
// answer records for the socket. Names pass through escapeName before they become file names, so
// callers test them with isValidServiceName first. Numbers are stored lowest byte first, and each
// encoder and its decoder must keep the same field order. ensureRunDirectory prepares the folder,
// and instanceRunning probes the instance lock without keeping it.
void putU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

fs::path runFile(const std::wstring& name, const char* suffix)
{
    // The name was checked by the caller; escape it like a pipe name so any byte is safe in a path.
    std::string escaped = paths::escapeName(text::toUtf8(name)).value_or("invalid");
    return paths::serviceRunDirectory() / (escaped + suffix);
}

} // namespace

bool isValidServiceName(const std::wstring& name)
{
    if (name.empty() || name.size() > 256)
        return false;
    for (wchar_t c : name)
        if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7F)
            return false;
    // Asks for the same escaping as runFile, so a name accepted here does not end up as the
    // fallback name there.
    return paths::escapeName(text::toUtf8(name)).has_value();
}

fs::path controlSocketPath(const std::wstring& name)
{
    return runFile(name, "");
}

fs::path instanceLockPath(const std::wstring& name)
{
    return runFile(name, ".lock");
}

fs::path startLockPath(const std::wstring& name)
{
    return runFile(name, ".start");
}

bool ensureRunDirectory()
{
    fs::path dir = paths::serviceRunDirectory();
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    // An existing entry is fine, as another process may have made it first; lstat then refuses a
    // symbolic link or a plain file in its place.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Another account's folder could hold planted sockets: only ours or the system's is used.
    return st.st_uid == ::getuid() || st.st_uid == 0 || st.st_uid == paths::systemAccountUid();
}

std::vector<uint8_t> encode(const Request& request)
{
    std::vector<uint8_t> out;
    putU32(out, request.control);
    putU32(out, request.eventType);
    putU32(out, static_cast<uint32_t>(request.eventData.size()));
    out.insert(out.end(), request.eventData.begin(), request.eventData.end());
    return out;
}

std::optional<Request> decodeRequest(const uint8_t* data, size_t size)
{
    if (size < 12)
        return std::nullopt;
    Request request;
    request.control = getU32(data);
    request.eventType = getU32(data + 4);
    uint32_t length = getU32(data + 8);
    // The length must account for all bytes after the 12-byte header: a 20-byte record needs
    // length 8. The size test above keeps size - 12 from wrapping.
    if (length > kMaxEventData || length != size - 12)
        return std::nullopt;
    request.eventData.assign(data + 12, data + 12 + length);
    return request;
}

std::vector<uint8_t> encode(const Answer& answer)
{
    std::vector<uint8_t> out;
    putU32(out, answer.result);
    const ServiceStatus& s = answer.status;
    for (uint32_t v : {s.serviceType, s.currentState, s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode,
                       s.checkPoint, s.waitHint})
        putU32(out, v);
    return out;
}

std::optional<Answer> decodeAnswer(const uint8_t* data, size_t size)
{
    // Eight numbers of four bytes: the result and seven status fields, in the order encode writes
    // them.
    if (size != 32)
        return std::nullopt;
    Answer answer;
    answer.result = getU32(data);
    ServiceStatus& s = answer.status;
    uint32_t* fields[] = {&s.serviceType, &s.currentState, &s.controlsAccepted, &s.win32ExitCode,
                          &s.serviceSpecificExitCode, &s.checkPoint, &s.waitHint};
    for (size_t i = 0; i < 7; ++i)
        *fields[i] = getU32(data + 4 + 4 * i);
    return answer;
}

bool instanceRunning(const std::wstring& name)
{
    int fd = ::open(instanceLockPath(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    // A refused shared lock means another open of the file holds it exclusively. Shared probes do
    // not block each other, and closing the descriptor drops the lock taken here.
    bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

} // namespace nsh::service::channel
