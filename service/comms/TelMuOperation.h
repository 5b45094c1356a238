// One k7 vendor command carried by the filter driver: its request and answer blocks, their
// lengths, and the rule that says whether the drive's answer can be read.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace calsemi {

// Raised for a drive answer that is not valid when the caller asked to be told.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& text) : std::runtime_error(text) {}
};

class TelMuOperation {
public:
    static constexpr size_t kBlockSize = 498;
    // The four command bytes every request and answer begin with.
    static constexpr size_t kHeadSize = 4;
    static constexpr size_t kClassByte = 0;
    static constexpr size_t kStatusByte = 1;
    static constexpr size_t kSubCommandByte = 2;
    static constexpr size_t kIndexByte = 3;

    // MINIMUM_ANSWER is where the fixed fields the operation reads end: a shorter answer is not
    // valid, so missing bytes are never read as zeros the drive did not send.
    TelMuOperation(uint32_t requestLength, uint32_t answerLength, uint32_t minimumAnswer = kHeadSize);

    // Valid when at least the minimum answer came back and the drive's status byte is 0.
    virtual void checkResponse(uint32_t bytesReturned);
    virtual bool isValid() const { return m_valid; }
    // Whether the request or the answer carries a secret (a password block, a token): the
    // transport then keeps no copy of either once the exchange is over.
    virtual bool carriesSecret() const { return false; }

    // The answer bytes; an answer that is not valid writes its "Response not valid" line to the
    // standard error stream and, when asked, raises Exception with it.
    const std::array<uint8_t, kBlockSize>& response(bool throwIfNotValid) const;

    uint8_t* request() { return m_request.data(); }
    const uint8_t* request() const { return m_request.data(); }
    uint8_t* answer() { return m_answer.data(); }
    const uint8_t* answer() const { return m_answer.data(); }
    uint32_t requestLength() const { return m_requestLength; }
    uint32_t answerLength() const { return m_answerLength; }
    // How many answer bytes the last exchange returned (never more than the answer length).
    uint32_t bytesReturned() const { return m_bytesReturned; }
    void clearValid()
    {
        m_valid = false;
        m_bytesReturned = 0;
    }

protected:
    ~TelMuOperation() = default;
    void setHead(uint8_t operationClass, uint8_t subCommand);
    // Answer byte AT, or 0 when the exchange did not return it.
    uint8_t answerByte(size_t at) const;
    uint32_t minimumAnswer() const { return m_minimumAnswer; }

    std::array<uint8_t, kBlockSize> m_request{};
    std::array<uint8_t, kBlockSize> m_answer{};
    uint32_t m_requestLength = 0;
    uint32_t m_answerLength = 0;
    bool m_valid = false;

private:
    uint32_t m_minimumAnswer = kHeadSize;
    uint32_t m_bytesReturned = 0;
};

// The authentication family's operations of class 30h whose sub-command and lengths are given.
class TelMuOperationAuthenticationCommon : public TelMuOperation {
public:
    static constexpr uint8_t kClass = 0x30;

protected:
    TelMuOperationAuthenticationCommon(uint8_t subCommand, uint32_t requestLength, uint32_t answerLength,
                                       uint32_t minimumAnswer = kHeadSize);
    ~TelMuOperationAuthenticationCommon() = default;
};

// The drive's authentication state (byte 8 of a 16-byte answer).
class TelMuOperationAuthGetStatus final : public TelMuOperationAuthenticationCommon {
public:
    static constexpr uint8_t kSubCommand = 0x40;
    static constexpr uint32_t kAnswerLength = 16;
    static constexpr size_t kStateByte = 8;
    // 3 is the only state in which a user is authenticated.
    static constexpr uint8_t kStateAuth = 3;

    TelMuOperationAuthGetStatus();
    // Raises Exception when the answer is not valid: there is no state to read then.
    uint8_t authState() const;
};

} // namespace calsemi
