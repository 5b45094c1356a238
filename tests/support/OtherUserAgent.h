// A child process that acts as another user on the test's behalf. It is forked when the agent is
// made, before the test starts any thread: a child forked later from a process with running
// threads can inherit a lock (of the allocator, say) held by a thread that does not exist in the
// child, and hang. The test then asks it to run one of the bodies it was given, by index, with a
// text argument, and gets the body's result back.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nsh::test {

class OtherUserAgent {
public:
    using Body = std::function<int(const std::string& argument)>;

    // The child switches to UID (and its group) at once; a failed switch answers 100 to every run.
    OtherUserAgent(uid_t uid, std::vector<Body> bodies);
    ~OtherUserAgent();
    OtherUserAgent(const OtherUserAgent&) = delete;
    OtherUserAgent& operator=(const OtherUserAgent&) = delete;

    // Runs body INDEX in the child; -1 when the child is gone.
    int run(size_t index, const std::string& argument = {});

private:
    pid_t m_pid = -1;
    int m_requests = -1;
    int m_answers = -1;
};

} // namespace nsh::test
