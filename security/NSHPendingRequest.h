// One request of a security dialog in flight: sent once (a second click while it runs sends
// nothing), with the values taken at the click (the user it is for, the secret it carries), and a
// bounded wait: when no answer has come after kAnswerTimeout the dialog is given back with an
// error and a later answer is ignored. Every secret it holds is wiped when the request ends.
#pragma once

#include "devicemodel/NSHAnswerTimeout.h"
#include "devicemodel/NSHRepeatingTimer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSHDevice;

// What a dialog shows when that wait has ended without an answer (untranslated).
inline constexpr const char* kNoAnswerText = "The device did not answer. Please try again.";
// How long an answer given up on may still come.
inline constexpr std::chrono::milliseconds kGivenUpLifetime{4 * kAnswerTimeout};

// The answers a window gave up on (none came within its wait, or the user cancelled) that may
// still come: each is dropped when it comes, so that it is never taken for a later request's
// answer. Answers carry no request id, so an entry names the drive asked and the service process
// that was asked (the program's registration with it): one that can no longer come is forgotten
// when the program has registered with another service process, when its drive leaves, and in any
// case kGivenUpLifetime after it was given up.
class NSHGivenUpAnswers {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit NSHGivenUpAnswers(Clock clock = [] { return std::chrono::steady_clock::now(); });

    // `answer` (a result command) of a request to the drive, sent under registration `service`.
    void giveUp(const std::string& deviceId, const std::string& answer, uint64_t service);
    // True, and that entry forgotten, when the answer is one given up on that can still come now
    // that the program's registration is `service`.
    bool take(const std::string& answer, uint64_t service);
    void forgetDrive(const std::string& deviceId);
    bool empty() const { return m_entries.empty(); }

private:
    struct Entry {
        std::string deviceId;
        std::string answer;
        uint64_t service = 0;
        std::chrono::steady_clock::time_point until;
    };
    Clock m_clock;
    std::vector<Entry> m_entries;
};

// After a wait was given up the drive's state (users, hence its encryption, and lock) is read
// again: what the window last knew of it may be what the drive did not do, or did unseen.
void readDriveStateAgain(NSHDevice* device);

class NSHPendingRequest {
public:
    // The timer runs on the thread that made the request; tests give one they fire by hand.
    explicit NSHPendingRequest(std::unique_ptr<NSHRepeatingTimer> timer);
    ~NSHPendingRequest();

    // Starts waiting for `answer` (a result command); false, and nothing changes, while a request
    // is in flight. onTimeout runs on the GUI thread when the wait ends without an answer.
    bool begin(const std::string& answer, std::function<void()> onTimeout);
    // Moves the wait on to the next answer of the same request chain (the timer starts again).
    void next(const std::string& answer);
    // True when the message is the awaited answer: the wait ends (the caller then handles it).
    // An answer that is not awaited, or comes after the time-out, is not taken.
    bool take(const std::string& command);
    // Ends the wait without an answer (Cancel); a late answer is then ignored.
    void abandon();
    bool isPending() const { return !m_awaited.empty(); }

    // Values kept for the request's whole length.
    int32_t userNumber = -1;
    std::string secret;

private:
    void finish();
    std::unique_ptr<NSHRepeatingTimer> m_timer;
    std::string m_awaited;
    std::function<void()> m_onTimeout;
};
