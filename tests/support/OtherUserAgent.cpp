// OtherUserAgent: requests and answers over two pipes, each a fixed header and bytes.
#include "support/OtherUserAgent.h"

#include "support/WriteAll.h"

#include <cstdint>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace nsh::test {

namespace {

// The test's ends of the pipes of every agent alive. An agent's child closes those of the others, so
// that an agent ends as soon as the test lets it go, whatever agents were made after it.
std::vector<int>& agentEnds()
{
    static std::vector<int> ends;
    return ends;
}

bool readAll(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

OtherUserAgent::OtherUserAgent(uid_t uid, std::vector<Body> bodies)
{
    int requests[2];
    int answers[2];
    if (::pipe(requests) != 0)
        return;
    if (::pipe(answers) != 0) {
        ::close(requests[0]);
        ::close(requests[1]);
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(requests[1]);
        ::close(answers[0]);
        for (int end : agentEnds())
            ::close(end);
        // No supplementary group of the test (root's) stays with the other user.
        bool switched = ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
        uint64_t header[2];
        while (readAll(requests[0], header, sizeof header)) {
            std::string argument(header[1], '\0');
            if (!readAll(requests[0], argument.data(), argument.size()))
                break;
            int32_t result = 100;
            if (switched && header[0] < bodies.size())
                result = bodies[header[0]](argument);
            if (!writeAll(answers[1], &result, sizeof result))
                break;
        }
        ::_exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    m_requests = requests[1];
    m_answers = answers[0];
    agentEnds().push_back(m_requests);
    agentEnds().push_back(m_answers);
}

OtherUserAgent::~OtherUserAgent()
{
    std::erase_if(agentEnds(), [&](int end) { return end == m_requests || end == m_answers; });
    if (m_requests >= 0)
        ::close(m_requests);
    if (m_answers >= 0)
        ::close(m_answers);
    if (m_pid > 0) {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

int OtherUserAgent::run(size_t index, const std::string& argument)
{
    uint64_t header[2] = {index, argument.size()};
    int32_t result = -1;
    if (!writeAll(m_requests, header, sizeof header) || !writeAll(m_requests, argument.data(), argument.size())
        || !readAll(m_answers, &result, sizeof result))
        return -1;
    return result;
}

} // namespace nsh::test
