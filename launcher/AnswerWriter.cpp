// Answer lines on a C stream.
#include "launcher/AnswerWriter.h"

namespace nsh::launcher {

void StreamAnswerWriter::line(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), m_stream);
    std::fwrite("\r\n", 1, 2, m_stream);
    std::fflush(m_stream);
}

} // namespace nsh::launcher
