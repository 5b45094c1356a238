// The launcher's answer: text lines, each ended by CR LF and flushed on its own, because the
// callers drop the one character before each line feed.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace nsh::launcher {

inline constexpr std::string_view kAnswerOk = "*OK*";
inline constexpr std::string_view kAnswerFailed = "*FAILED*";

class AnswerWriter {
public:
    virtual ~AnswerWriter() = default;
    virtual void line(std::string_view text) = 0;
    void ok() { line(kAnswerOk); }
    void failed() { line(kAnswerFailed); }
};

// Writes to a C stream (the process's standard output).
class StreamAnswerWriter : public AnswerWriter {
public:
    explicit StreamAnswerWriter(std::FILE* stream) : m_stream(stream) {}
    void line(std::string_view text) override;

private:
    std::FILE* m_stream;
};

// Keeps the lines, for callers inside the process.
class CollectingAnswerWriter : public AnswerWriter {
public:
    void line(std::string_view text) override { m_lines.emplace_back(text); }
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

} // namespace nsh::launcher
