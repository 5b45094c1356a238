// One message of the bus: a command, its arguments, the receiver and the reply-to, each an object
// name in a root. Its text form is a serialization text archive of library version 5.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <string_view>
#include <vector>

// The placeholder of an unused slot of makeDispatcherArguments; such slots never travel.
inline constexpr const char* kNoDispatcherArg = "NoDispatcherArg";

class DispatcherMessage {
public:
    DispatcherMessage(std::string command, std::vector<std::string> arguments, std::string receiverObject,
                      std::string receiverRoot, std::string replyToObject, std::string replyToRoot);

    // Reads the text form; nothing when the text does not follow it. Never allocates by a count the
    // text declares beyond what the text holds.
    static std::optional<DispatcherMessage> fromText(std::string_view text);

    // The text form, built on the first call and kept.
    const std::string& toText() const;

    const std::string& command() const { return m_command; }
    const std::vector<std::string>& arguments() const { return m_arguments; }
    const std::string& receiverObject() const { return m_receiverObject; }
    const std::string& receiverRoot() const { return m_receiverRoot; }
    const std::string& replyToObject() const { return m_replyToObject; }
    const std::string& replyToRoot() const { return m_replyToRoot; }

    // The uid of the process that wrote the message, set by the root that received it; it is not
    // part of the text form. Unset on a message made in this process.
    const std::optional<uid_t>& sender() const { return m_sender; }
    void setSender(uid_t uid) { m_sender = uid; }
    // The process of the sender that wrote it (0 when not known), so that the processes of one uid
    // each have their share of what may wait for the service. Not part of the text form either.
    pid_t senderProcess() const { return m_senderProcess; }
    void setSenderProcess(pid_t process) { m_senderProcess = process; }

    // A multi-line text of the message for log lines.
    std::string describe() const;

private:
    mutable std::string m_text;
    std::string m_command;
    std::vector<std::string> m_arguments;
    std::string m_receiverObject;
    std::string m_receiverRoot;
    std::string m_replyToObject;
    std::string m_replyToRoot;
    std::optional<uid_t> m_sender;
    pid_t m_senderProcess = 0;
};

// The arguments of a message from eight slots, leaving out each slot that is exactly
// "NoDispatcherArg". An empty string is a real argument.
std::vector<std::string> makeDispatcherArguments(const std::string& a1 = kNoDispatcherArg,
                                                 const std::string& a2 = kNoDispatcherArg,
                                                 const std::string& a3 = kNoDispatcherArg,
                                                 const std::string& a4 = kNoDispatcherArg,
                                                 const std::string& a5 = kNoDispatcherArg,
                                                 const std::string& a6 = kNoDispatcherArg,
                                                 const std::string& a7 = kNoDispatcherArg,
                                                 const std::string& a8 = kNoDispatcherArg);
