// The shared block handling and validity rule of the k7 vendor commands.
#include "service/comms/TelMuOperation.h"

#include <algorithm>
#include <cstdio>

namespace calsemi {

// Holds a command's request and answer blocks and decides whether the answer may be read. The head
// bytes are set first; once the answer is in place, checkResponse records its length and validity,
// and response hands it out or reports it. Lengths are capped at the 498-byte block, and the
// minimum answer is raised to at least 4 so that it covers the status byte.
TelMuOperation::TelMuOperation(uint32_t requestLength, uint32_t answerLength, uint32_t minimumAnswer)
    : m_requestLength(std::min<uint32_t>(requestLength, kBlockSize)),
      m_answerLength(std::min<uint32_t>(answerLength, kBlockSize)),
      m_minimumAnswer(std::max<uint32_t>(minimumAnswer, kHeadSize))
{
}

void TelMuOperation::setHead(uint8_t operationClass, uint8_t subCommand)
{
    m_request[kClassByte] = operationClass;
    m_request[kStatusByte] = 0;
    m_request[kSubCommandByte] = subCommand;
}

void TelMuOperation::checkResponse(uint32_t bytesReturned)
{
    // A count above the answer length is cut: 20 bytes reported for a 16-byte answer count as 16.
    // The status byte is looked at only once the minimum has been reached.
    m_bytesReturned = std::min(bytesReturned, m_answerLength);
    m_valid = m_bytesReturned >= m_minimumAnswer && m_answer[kStatusByte] == 0;
}

uint8_t TelMuOperation::answerByte(size_t at) const
{
    // Bounded by what came back, not by the block size, so bytes left in the block by an earlier
    // exchange are not returned.
    return at < m_bytesReturned ? m_answer[at] : 0;
}

const std::array<uint8_t, TelMuOperation::kBlockSize>& TelMuOperation::response(bool throwIfNotValid) const
{
    // Asks the virtual isValid, so an override of the validity rule also governs this check.
    if (isValid())
        return m_answer;
    char line[80];
    std::snprintf(line, sizeof line, "Response not valid: cmd %02x:i%02x:v%02x, status %02X", m_request[kClassByte],
                  m_request[kSubCommandByte], m_request[kIndexByte], m_answer[kStatusByte]);
    std::fprintf(stderr, "%s\n", line);
    if (throwIfNotValid)
        throw Exception(line);
    return m_answer;
}

TelMuOperationAuthenticationCommon::TelMuOperationAuthenticationCommon(uint8_t subCommand, uint32_t requestLength,
                                                                       uint32_t answerLength, uint32_t minimumAnswer)
    : TelMuOperation(requestLength, answerLength, minimumAnswer)
{
    setHead(kClass, subCommand);
}

// The minimum is the full 16 bytes, so a valid answer includes the state at byte 8.
TelMuOperationAuthGetStatus::TelMuOperationAuthGetStatus()
    : TelMuOperationAuthenticationCommon(kSubCommand, kHeadSize, kAnswerLength, kAnswerLength)
{
}

uint8_t TelMuOperationAuthGetStatus::authState() const
{
    return response(true)[kStateByte];
}

} // namespace calsemi
