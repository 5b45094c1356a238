// The arrival trace "deviceAppeared.txt": started afresh for each arrival, one flushed line each.
#pragma once

#include <filesystem>
#include <string>

class TraceFile {
public:
    explicit TraceFile(std::filesystem::path file);
    ~TraceFile();

    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    // Truncates the file and keeps it open; a file that cannot be opened takes no lines.
    void begin();
    void line(const std::string& text);
    void end();

private:
    std::filesystem::path m_file;
    int m_fd = -1;
};
