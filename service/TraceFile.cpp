// TraceFile: plain writes, no buffering, so every line is on disk when written.
#include "service/TraceFile.h"

#include "service/ServiceDataFolder.h"

#include <unistd.h>

TraceFile::TraceFile(std::filesystem::path file) : m_file(std::move(file)) {}

TraceFile::~TraceFile()
{
    end();
}

void TraceFile::begin()
{
    end();
    m_fd = serviceData::openForWriting(m_file, true);
}

void TraceFile::line(const std::string& text)
{
    if (m_fd < 0)
        return;
    std::string out = text + "\n";
    [[maybe_unused]] ssize_t n = ::write(m_fd, out.data(), out.size());
}

void TraceFile::end()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
