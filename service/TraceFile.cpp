// TraceFile: plain writes, no buffering, so every line is on disk when written.
#include "service/TraceFile.h"

#include "service/ServiceDataFolder.h"

#include "platform/io/Descriptor.h"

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
    nsh::io::writeAll(m_fd, text + "\n");
}

void TraceFile::end()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
