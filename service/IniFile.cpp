// IniFile: section lines of a read-only text file.
#include "service/IniFile.h"

#include <fcntl.h>
#include <unistd.h>

IniFile::IniFile(std::string fileName) : m_fileName(std::move(fileName))
{
    // O_RDONLY without O_CREAT: the reader never makes the file it was asked to read.
    int fd = ::open(m_fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return;
    m_stream = ::fdopen(fd, "r");
    if (m_stream == nullptr)
        ::close(fd);
}

IniFile::IniFile(int fd)
{
    if (fd < 0)
        return;
    m_stream = ::fdopen(fd, "r");
    if (m_stream == nullptr)
        ::close(fd);
}

IniFile::~IniFile()
{
    if (m_stream != nullptr)
        std::fclose(m_stream);
}

// Reads up to the next "\n", at most kMaxLineLength characters, and strips the trailing "\r" and
// "\n". A line that fills the buffer is whole when its line end ("\n", "\r\n" or the end of the
// file) follows at once; otherwise it is longer than a line may be and is the last one read.
IniFile::LineResult IniFile::readLine(std::string& line)
{
    char buffer[kMaxLineLength + 1];
    if (std::fgets(buffer, sizeof buffer, m_stream) == nullptr)
        return LineResult::End;
    line.assign(buffer);
    bool complete = !line.empty() && line.back() == '\n';
    if (!complete && line.size() >= kMaxLineLength) {
        int next = std::fgetc(m_stream);
        if (next == '\r' && line.back() != '\r')
            next = std::fgetc(m_stream);
        complete = next == '\n' || next == EOF;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return complete || line.size() < kMaxLineLength ? LineResult::Line : LineResult::LastLine;
}

std::vector<std::string> IniFile::readSection(const std::string& sectionName)
{
    std::vector<std::string> lines;
    if (m_stream == nullptr)
        return lines;
    const std::string header = "[" + sectionName + "]";
    std::clearerr(m_stream);
    std::rewind(m_stream);

    bool inSection = false;
    std::string line;
    for (;;) {
        LineResult result = readLine(line);
        if (result == LineResult::End)
            break;
        if (!inSection) {
            inSection = line == header;
        } else {
            if (!line.empty() && line[0] == '[')
                break;
            lines.push_back(line);
        }
        if (result == LineResult::LastLine)
            break;
    }
    return lines;
}
