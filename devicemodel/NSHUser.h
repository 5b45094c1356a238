// One user of a drive with hardware encryption: number, name, administrator flag, and the password
// of the user who authenticated (kept in memory only, never logged or stored). A value: the proxy
// hands out copies, so a later user list answer never frees what a dialog holds.
#pragma once

#include "platform/system/SecretMemory.h"

#include <cstdint>
#include <string>

class NSHUser {
public:
    explicit NSHUser(int32_t number) : m_number(number) {}
    NSHUser(int32_t number, std::string name, std::string password, bool administrator)
        : m_number(number), m_name(std::move(name)), m_password(std::move(password)), m_administrator(administrator)
    {
    }
    virtual ~NSHUser() = default;
    NSHUser(const NSHUser&) = default;
    NSHUser& operator=(const NSHUser&) = default;

    int32_t getNumber() const { return m_number; }
    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }
    const std::string& getPassword() const { return m_password; }
    void setPassword(const std::string& password) { m_password = password; }
    // Overwrites the password's bytes with zeros and empties it.
    void wipePassword() { nsh::system::wipeSecret(m_password); }
    bool isAdmin() const { return m_administrator; }
    void setAdmin(bool administrator) { m_administrator = administrator; }

private:
    int32_t m_number = 0;
    std::string m_name;
    std::string m_password;
    bool m_administrator = false;
};
