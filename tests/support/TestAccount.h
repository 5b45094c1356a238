// A throw-away local account for tests that need a second user besides nobody: made with useradd
// when the fixture starts (without a home folder or a login shell) and removed with userdel when
// it ends, also when the test process dies without unwinding (a crash, the kill of a test that ran
// out of time): a detached watcher then ends the account's processes and removes it. An account
// asked for by name and uid gets both when they are free (another test may hold them), else a name
// and uid of its own.
//
// Every account made here carries the run's mark in its comment field: "nsh test run PID START",
// the test process's pid and its start time, so that a later run can tell an account of a run that
// has ended (whose watcher was killed too) from one of a run still going, and from every account
// the suite did not make.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nsh::test {

class DetachedWatch;

class TestAccount {
public:
    TestAccount();
    TestAccount(const std::string& name, uid_t uid);
    ~TestAccount();
    TestAccount(const TestAccount&) = delete;
    TestAccount& operator=(const TestAccount&) = delete;

    // False when the account could not be made (not root, no useradd).
    bool valid() const { return m_valid; }
    uid_t uid() const { return m_uid; }
    gid_t gid() const { return m_gid; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_valid = false;
    std::unique_ptr<DetachedWatch> m_removal;
};

// The comment field that marks an account of the run of process PID, started at START (clock ticks
// after boot, as /proc gives it).
std::string testRunMark(pid_t pid, unsigned long long start);
// The start time of process PID, or 0 when there is no such process.
unsigned long long processStartTime(pid_t pid);

// Removes the accounts that earlier runs of the suite left: those marked by a run that has ended,
// and those named as runs before the mark named them ("nshtest" PID "x" N, no comment) whose process
// is gone. An account of a run still going, and any account without the suite's mark or naming, is
// kept. The first account a test process makes runs it once; the names removed.
std::vector<std::string> removeAccountsOfEndedRuns();

} // namespace nsh::test
