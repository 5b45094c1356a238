// The library is opened through a descriptor whose file was checked, so that the file loaded is
// the file whose owner and mode were looked at, and never one found by a search.
#include "service/comms/JMicronLibrary.h"

#include "common/system/DebugLog.h"
#include "platform/paths/RuntimePaths.h"
#include "platform/shell/ShellFolders.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Loads the bridge library from a checked descriptor, resolves its exports by name into m_slots,
// and turns its raw lists into C++ values. The load must come first: load() fills the slots group
// by group, the typed getters cast what slot() finds there, and readBridgeEntries calls the
// library through those getters. The name tables drive the lookup, and withEx derives the second
// form of two of them by suffix. parseBridgeIds and bridgeIdText work on text alone and need no
// library.
std::vector<std::string> withEx(const std::vector<std::string>& names)
{
    std::vector<std::string> result;
    for (const auto& n : names)
        result.push_back(n + "Ex");
    return result;
}

// These strings go to dlsym letter for letter, so altering a spelling looks up another symbol, and
// one missing name fails the whole load. groups() copies both tables on its first call, which
// therefore has to come after this file's globals are built.
const std::vector<std::string> kChipGroup = {"JMGetChipInfo", "JMGetButtonLayout", "JMGetButtonStatus",
    "JMParallelFlashCommandCode", "JMParallelFlashErase", "JMParallelFlashRead", "JMParallelFlashProgramming",
    "JMParallelFlahStatus", "JMChange2InRom", "JMGetSATAInfo", "JMATAPassThrough", "JMSMARTReturnStatus"};
const std::vector<std::string> kSerialFlashGroup = {"JMInquiry", "JMSerialFlashRead", "JMSerialFlashProgramming",
    "JMSerialFlashStatus", "JMSerialFlashChipErase", "JMSerialFlashSectorErase", "JMSerialFlashReadID",
    "JMSerialFlashVenderWrCMD", "JMSerialFlashVenderReadData", "JMSerialFlashVenderWriteData", "JMSerialFlashType"};

// Opens PATH for loading when it is an absolute path to a regular file (not a link) owned by the
// system account and writable by its owner only; -1 otherwise, with the reason in the debug log.
int openTrustedFile(const std::filesystem::path& path)
{
    // A relative path would be resolved against the working directory, which can change while the
    // process runs.
    if (!path.is_absolute()) {
        logMessage("loadJMicronLibrary: refusing a library path that is not absolute\n");
        return -1;
    }
    // Without blocking, so that a FIFO or a device at the name cannot hold the open; refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    // The checks ask the open descriptor, not the path, so a file swapped in under the name after
    // the open is not the one judged. Mode 0755 passes; 0775 has the group write bit set and is
    // refused.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != nsh::paths::systemAccountUid()
        || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        logMessage("loadJMicronLibrary: refusing %s: not a file of the system account, or writable by others\n",
                   path.c_str());
        ::close(fd);
        return -1;
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

} // namespace

// The order counts: load() stops at the first incomplete group, so a group placed earlier is still
// resolved when a later one fails.
const std::vector<JMicronLibrary::Group>& JMicronLibrary::groups()
{
    static const std::vector<Group> table = {
        {{"GetDriveList", "GetUsbIdList", "ATACBExecute", "ATACBExecuteEx"}, "JM33x DLL APIs function pointers get fail!"},
        {{"JMSafeRemove", "JMSafeRemoveEx"}, "JM33x  DLL APIs Safe Remove function pointers get fail!"},
        {{"JM335CHWReset", "JM335CHWResetEx", "JM339CHWReset", "JM339CHWResetEx", "JM339BHWReset", "JM339BHWResetEx"},
         "JM33x DLL APIs Hardware Reset function pointers get fail!"},
        {kChipGroup, "JM336 DLL APIs function pointers get fail!"},
        {withEx(kChipGroup), "JM336 DLL APIs Ex function pointers get fail!"},
        {kSerialFlashGroup, "JM335 Ver. C DLL APIs function pointers get fail!"},
        {withEx(kSerialFlashGroup), "JM335 Ver. C DLL APIs Ex function pointers get fail!"},
        {{"JM335HDDStandbyTimer", "JM335HDDStandbyTimerEx"},
         "JM335 Ver. C HDD Standby Timer DLL APIs function pointers get fail!"},
    };
    return table;
}

JMicronLibrary& JMicronLibrary::process()
{
    // Built on the first call, which the language makes thread-safe. That covers construction
    // only: m_slots is filled without a lock, so readers have to wait until load() has returned.
    static JMicronLibrary library;
    return library;
}

void* JMicronLibrary::load(const std::filesystem::path& path)
{
    void* module = nullptr;
    int fd = openTrustedFile(path);
    if (fd >= 0) {
        // The loader takes a name it loaded before for that same library: a descriptor number
        // that named an earlier library is passed over for a copy of the descriptor with another.
        static std::mutex namesMutex;
        // Holds the numbers whose /proc/self/fd name has loaded successfully. They are not removed
        // when the descriptor closes, because the loader still knows the library by that name.
        static std::set<int> namesUsed;
        std::lock_guard<std::mutex> names(namesMutex);
        std::vector<int> copies;
        int number = fd;
        // If descriptor 5 served an earlier load and open() returns 5 again, the copy is requested
        // from 6 upward and the library is loaded as /proc/self/fd/6.
        while (number >= 0 && namesUsed.count(number) != 0) {
            // fcntl gives the lowest free descriptor at or above the number asked for, so the
            // number rises on each turn and the loop ends, at the latest with -1 when none is
            // left.
            number = ::fcntl(fd, F_DUPFD_CLOEXEC, number + 1);
            if (number >= 0)
                copies.push_back(number);
        }
        std::string byDescriptor = "/proc/self/fd/" + std::to_string(number);
        // RTLD_NOW makes an unresolved symbol fail here rather than at a first call later;
        // RTLD_LOCAL keeps the exports from serving other libraries' lookups.
        if (number >= 0)
            module = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr)
            namesUsed.insert(number);
        // dlerror() is asked only when dlopen ran; otherwise it would have no message about this
        // load.
        if (module == nullptr)
            logMessage("loadJMicronLibrary: %s\n", number >= 0 ? ::dlerror() : "no descriptor is free");
        // A loaded module keeps its own mappings, so the descriptors can go whether or not the
        // load succeeded.
        for (int copy : copies)
            ::close(copy);
        ::close(fd);
    }
    if (module == nullptr) {
        std::cout << "DLL file loading fail!" << std::endl;
        return nullptr;
    }
    for (const Group& group : groups()) {
        bool complete = true;
        for (const std::string& name : group.names) {
            void* address = ::dlsym(module, name.c_str());
            // The rest of the group is still looked up, so the exports that do exist get their
            // slots even though the load will fail.
            if (address == nullptr) {
                complete = false;
                continue;
            }
            // The first address found for a name wins; a repeated load adds missing names and
            // replaces none.
            auto it = std::find_if(m_slots.begin(), m_slots.end(), [&](const Slot& s) { return s.name == name; });
            if (it == m_slots.end())
                m_slots.push_back({name, address});
        }
        // Slots filled so far survive this return. If only the last group is incomplete, the
        // result is null, yet getDriveList() still returns a usable pointer.
        if (!complete) {
            std::cout << group.failure << std::endl;
            return nullptr;
        }
    }
    return module;
}

void* JMicronLibrary::slot(const std::string& name) const
{
    auto it = std::find_if(m_slots.begin(), m_slots.end(), [&](const Slot& s) { return s.name == name; });
    return it == m_slots.end() ? nullptr : it->address;
}

// dlsym carries no type information, so the function types in the header must match the library's
// real signatures; the cast cannot detect a difference.
GetDriveListFunction JMicronLibrary::getDriveList() const
{
    return reinterpret_cast<GetDriveListFunction>(slot("GetDriveList"));
}

GetUsbIdListFunction JMicronLibrary::getUsbIdList() const
{
    return reinterpret_cast<GetUsbIdListFunction>(slot("GetUsbIdList"));
}

AtacbExecuteFunction JMicronLibrary::atacbExecute() const
{
    return reinterpret_cast<AtacbExecuteFunction>(slot("ATACBExecute"));
}

std::filesystem::path jmicronLibraryPath()
{
    return nsh::shell::moduleFolder() / JMicronLibrary::kFileName;
}

void* loadJMicronLibrary()
{
    return JMicronLibrary::process().load(jmicronLibraryPath());
}

std::optional<std::vector<BridgeEntry>> readBridgeEntries(const JMicronLibrary& library)
{
    GetDriveListFunction getDriveList = library.getDriveList();
    GetUsbIdListFunction getUsbIdList = library.getUsbIdList();
    if (getDriveList == nullptr || getUsbIdList == nullptr)
        return std::nullopt;
    unsigned char letters[JMicronLibrary::kDriveListLength] = {};
    getDriveList(letters, JMicronLibrary::kDriveListLength);
    // 256 entries of 64 bytes make 16384 bytes, but the library is told the number of entries, not
    // of bytes.
    std::vector<char> ids(static_cast<size_t>(JMicronLibrary::kUsbIdEntries) * JMicronLibrary::kUsbIdEntryLength, 0);
    int count = getUsbIdList(ids.data(), JMicronLibrary::kUsbIdEntries);
    if (count == JMicronLibrary::kListFailed)
        return std::nullopt;
    // Keeps the loop inside the buffer: 300 becomes 256. A negative count other than -2 becomes 0
    // and gives an empty list, not nullopt.
    count = std::clamp(count, 0, JMicronLibrary::kUsbIdEntries);
    std::vector<BridgeEntry> entries;
    for (int i = 0; i < count; ++i) {
        const char* begin = ids.data() + static_cast<size_t>(i) * JMicronLibrary::kUsbIdEntryLength;
        // Entry 3 starts at byte 192. Without a zero byte in its 64, find returns the entry's end,
        // so the text never runs into the next entry.
        const char* end = std::find(begin, begin + JMicronLibrary::kUsbIdEntryLength, '\0');
        BridgeEntry entry;
        entry.text.assign(begin, end);
        // Letter i belongs to id entry i; the two lists are matched by position alone.
        if (i < JMicronLibrary::kDriveListLength)
            entry.driveLetter = static_cast<char>(letters[i]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string bridgeIdText(uint32_t id)
{
    // 5 gives "0005" and 0x12345 gives "12345"; the longest value has eight digits, well within
    // the 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

// For "vid_152d&pid_0539#0123456789ab", "pid_" is at 9, so the product is "0539" from 13 and the
// serial starts at 18, past the one separator character. The search is case-sensitive, so "PID_"
// is not found.
std::optional<BridgeIds> parseBridgeIds(const std::string& text)
{
    size_t pid = text.rfind("pid_");
    size_t vid = text.rfind("vid_");
    if (pid == std::string::npos || vid == std::string::npos)
        return std::nullopt;
    // substr throws when the start lies beyond the end, which a text stopping right after the
    // product would cause for the serial.
    auto cut = [&](size_t from, size_t length) { return from >= text.size() ? std::string() : text.substr(from, length); };
    BridgeIds ids;
    ids.product = cut(pid + 4, 4);
    ids.vendor = cut(vid + 4, 4);
    ids.serial = cut(pid + 9, 12);
    // Only ASCII letters change, whatever the locale. Product and vendor keep their case, as they
    // are compared with the lower-case bridgeIdText.
    for (char& c : ids.serial)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return ids;
}
