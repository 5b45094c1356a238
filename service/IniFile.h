// A small reader of INI-style text files: the raw lines of one section.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class IniFile {
public:
    // Opens the file for reading only; a missing file is not created and reads as empty.
    explicit IniFile(std::string fileName);
    // Reads from a descriptor opened (and checked) by the caller, which the reader then owns; -1
    // reads as empty.
    explicit IniFile(int fd);
    ~IniFile();

    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

    bool isOpen() const { return m_stream != nullptr; }

    // The lines that follow the line "[sectionName]" up to the next line that begins with "[",
    // each without its line end; empty when the header is missing or the file is not open.
    std::vector<std::string> readSection(const std::string& sectionName);

    static constexpr size_t kMaxLineLength = 2047;

private:
    enum class LineResult { Line, LastLine, End };
    LineResult readLine(std::string& line);

    std::string m_fileName;
    std::FILE* m_stream = nullptr;
};
