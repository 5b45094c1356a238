// The USB bridge library of the zephyr drives: loaded once at start from one fixed path beside
// the service, its exports resolved in eight groups into a table of slots, and the one bounded
// reader of its drive list and USB id list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The entries the service calls, as the library exports them (texts are 8-bit).
using GetDriveListFunction = int (*)(unsigned char* buffer, int length);
using GetUsbIdListFunction = int (*)(char* buffer, int count);
using AtacbExecuteFunction = int (*)(char driveLetter, unsigned char* command, unsigned char* answer, int answerLength,
                                     int reserved);

class JMicronLibrary {
public:
    static constexpr const char* kFileName = "libJMUsbDll.so";
    static constexpr int kDriveListLength = 27;
    static constexpr int kUsbIdEntries = 256;
    static constexpr int kUsbIdEntryLength = 64;
    static constexpr int kListFailed = -2;

    // The process's table, filled by loadJMicronLibrary.
    static JMicronLibrary& process();

    // Loads the library at PATH (absolute only) when it is a regular file owned by the system
    // account and not writable by group or others, and resolves the groups in order into the
    // slots, printing the text of the first incomplete group on standard output. Returns the
    // module handle when every group is complete, else null; slots once filled stay filled and the
    // module stays loaded.
    void* load(const std::filesystem::path& path);

    // The export's address, or null while its slot is empty.
    void* slot(const std::string& name) const;
    GetDriveListFunction getDriveList() const;
    GetUsbIdListFunction getUsbIdList() const;
    AtacbExecuteFunction atacbExecute() const;

    // Every export name, in group order, and the text printed when the group is incomplete.
    struct Group {
        std::vector<std::string> names;
        const char* failure;
    };
    static const std::vector<Group>& groups();

private:
    struct Slot {
        std::string name;
        void* address = nullptr;
    };
    std::vector<Slot> m_slots;
};

// The library beside the service's own program file.
std::filesystem::path jmicronLibraryPath();

// Loads the process's library from jmicronLibraryPath(); once, on the main thread, before any
// device is examined.
void* loadJMicronLibrary();

// One attached bridge drive as the library's lists give it.
struct BridgeEntry {
    char driveLetter = 0; // 0 from entry 27 on, which the drive list has no room for
    std::string text;     // the USB id text, up to its first zero byte and within its 64 bytes
};

// Reads both lists: GetDriveList into a zeroed 27-byte buffer, then GetUsbIdList with room for 256
// entries of 64 bytes. Nothing when either entry is missing or the id list fails (-2); the count
// it returns is clamped to 0..256, and empty entries are kept (callers skip them).
std::optional<std::vector<BridgeEntry>> readBridgeEntries(const JMicronLibrary& library);

// The fields of an id text: 4 characters after the last "pid_" (product), 4 after the last
// "vid_" (vendor), and the 12 characters from 9 after the last "pid_" (serial, upper-cased), each
// cut at the end of the text. Nothing when "pid_" or "vid_" is missing.
struct BridgeIds {
    std::string product;
    std::string vendor;
    std::string serial;
};
std::optional<BridgeIds> parseBridgeIds(const std::string& text);

// A USB identifier as the lists write it ("%04x": lower case, at least four digits), for comparing
// with the fields of an entry.
std::string bridgeIdText(uint32_t id);
