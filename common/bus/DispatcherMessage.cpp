// DispatcherMessage and its text form. The form is written and read here token by token, as a
// text archive of library version 5 with default flags: the message class and the argument list
// each carry class information (tracking level 0, version 0); strings are a length, one blank and
// the bytes.
#include "common/bus/DispatcherMessage.h"

#include "common/bus/SecretCommands.h"

#include <cstdint>

namespace {

constexpr std::string_view kSignature = "serialization::archive";
constexpr uint64_t kLibraryVersion = 5;

void writeNumber(std::string& out, uint64_t n)
{
    out += ' ';
    out += std::to_string(n);
}

void writeString(std::string& out, const std::string& s)
{
    writeNumber(out, s.size());
    out += ' ';
    out += s;
}

// Reads tokens from the text, never past its end.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool number(uint64_t& n)
    {
        skipSpace();
        size_t start = m_pos;
        n = 0;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            uint64_t digit = static_cast<uint64_t>(m_text[m_pos] - '0');
            if (n > (UINT64_MAX - digit) / 10)
                return false;
            n = n * 10 + digit;
            ++m_pos;
        }
        return m_pos > start;
    }

    bool expect(uint64_t wanted)
    {
        uint64_t n;
        return number(n) && n == wanted;
    }

    bool string(std::string& s)
    {
        uint64_t length;
        if (!number(length))
            return false;
        // Exactly one separating character, then the bytes, all within the text.
        if (m_pos >= m_text.size())
            return false;
        ++m_pos;
        if (length > m_text.size() - m_pos)
            return false;
        s.assign(m_text.substr(m_pos, static_cast<size_t>(length)));
        m_pos += static_cast<size_t>(length);
        return true;
    }

    // At least one blank and one byte of length per remaining string: a count above this cannot
    // be held by what is left.
    uint64_t remaining() const { return m_text.size() - m_pos; }

private:
    void skipSpace()
    {
        while (m_pos < m_text.size()
               && (m_text[m_pos] == ' ' || m_text[m_pos] == '\n' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r'
                   || m_text[m_pos] == '\v' || m_text[m_pos] == '\f'))
            ++m_pos;
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

} // namespace

DispatcherMessage::DispatcherMessage(std::string command, std::vector<std::string> arguments,
                                     std::string receiverObject, std::string receiverRoot, std::string replyToObject,
                                     std::string replyToRoot)
    : m_command(std::move(command)), m_arguments(std::move(arguments)), m_receiverObject(std::move(receiverObject)),
      m_receiverRoot(std::move(receiverRoot)), m_replyToObject(std::move(replyToObject)),
      m_replyToRoot(std::move(replyToRoot))
{
}

const std::string& DispatcherMessage::toText() const
{
    if (!m_text.empty())
        return m_text;
    std::string out = std::to_string(kSignature.size()) + " " + std::string(kSignature);
    writeNumber(out, kLibraryVersion);
    writeNumber(out, 0); // message class: tracking level
    writeNumber(out, 0); // message class: version
    writeString(out, m_command);
    writeNumber(out, 0); // argument list class: tracking level
    writeNumber(out, 0); // argument list class: version
    writeNumber(out, m_arguments.size());
    writeNumber(out, 0); // item version
    for (const auto& argument : m_arguments)
        writeString(out, argument);
    writeString(out, m_receiverObject);
    writeString(out, m_receiverRoot);
    writeString(out, m_replyToObject);
    writeString(out, m_replyToRoot);
    out += '\n';
    m_text = std::move(out);
    return m_text;
}

std::optional<DispatcherMessage> DispatcherMessage::fromText(std::string_view text)
{
    // The transport carries zero-terminated text: a zero byte can only be a forgery.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    Reader r(text);
    std::string signature;
    uint64_t version;
    if (!r.string(signature) || signature != kSignature || !r.number(version) || version > kLibraryVersion)
        return std::nullopt;
    std::string command;
    if (!r.expect(0) || !r.expect(0) || !r.string(command))
        return std::nullopt;
    uint64_t count;
    if (!r.expect(0) || !r.expect(0) || !r.number(count) || !r.expect(0))
        return std::nullopt;
    if (count > r.remaining() / 2)
        return std::nullopt;
    std::vector<std::string> arguments;
    for (uint64_t i = 0; i < count; ++i) {
        std::string argument;
        if (!r.string(argument))
            return std::nullopt;
        arguments.push_back(std::move(argument));
    }
    std::string receiverObject, receiverRoot, replyToObject, replyToRoot;
    if (!r.string(receiverObject) || !r.string(receiverRoot) || !r.string(replyToObject) || !r.string(replyToRoot))
        return std::nullopt;
    return DispatcherMessage(std::move(command), std::move(arguments), std::move(receiverObject),
                             std::move(receiverRoot), std::move(replyToObject), std::move(replyToRoot));
}

std::string DispatcherMessage::describe() const
{
    std::string out = "\nMessage{\n";
    out += "\tCommand=" + m_command + "\n";
    out += "\tReceiver=" + m_receiverRoot + ":" + m_receiverObject + "\n";
    out += "\tReplyTo=" + m_replyToRoot + ":" + m_replyToObject + "\n";
    out += "\tArguments (" + std::to_string(m_arguments.size()) + ") :\n";
    // A command that carries a password shows how many arguments it has, never what they hold.
    if (commandCarriesSecrets(m_command)) {
        if (!m_arguments.empty())
            out += "\t\t(withheld)\n";
    } else {
        for (const auto& argument : m_arguments)
            out += "\t\t" + argument + "\n";
    }
    out += "\t)\n";
    out += "}\n";
    return out;
}

std::vector<std::string> makeDispatcherArguments(const std::string& a1, const std::string& a2, const std::string& a3,
                                                 const std::string& a4, const std::string& a5, const std::string& a6,
                                                 const std::string& a7, const std::string& a8)
{
    std::vector<std::string> arguments;
    for (const std::string* slot : {&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8}) {
        if (*slot != kNoDispatcherArg)
            arguments.push_back(*slot);
    }
    return arguments;
}
