// A throw-away local account for tests that need a second user besides nobody: made with useradd
// when the fixture starts (without a home folder or a login shell) and removed with userdel when
// it ends. An account asked for by name and uid gets both when they are free (another test may
// hold them), else a name and uid of its own.
#pragma once

#include <string>
#include <sys/types.h>

namespace nsh::test {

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
};

} // namespace nsh::test
