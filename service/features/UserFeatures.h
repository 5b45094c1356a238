// The user family of a drive with hardware encryption, and its k7 version: the users listed and
// described, added, removed, renamed, their passwords checked and changed, their administrator
// flag changed; every change is authorised by an administrator's number and password.
#pragma once

#include "service/Features.h"
#include "service/comms/CommsCapableDevice.h"

#include <memory>
#include <vector>

class UserFeatures : public Features {
public:
    // User numbers travel in one byte: the drive reads them as signed 8-bit (-128 to 127), and a
    // program may name them by their byte value (up to 255). Anything else is refused.
    static constexpr long kLowestUserNumber = -128;
    static constexpr long kHighestUserNumber = 255;

    using Features::Features;
    bool handlesMessage(const DispatcherMessage& message) const override;
    void performMessage(const DispatcherMessage& message) override;
    std::string name() const override;

    virtual std::vector<int> getUsers() = 0;
    virtual bool getUserInfo(int userNumber, bool& isAdministrator, std::string& name) = 0;
    virtual bool addUser(const std::string& name, const std::string& password, bool isAdministrator, int adminNumber,
                         const std::string& adminPassword) = 0;
    virtual bool removeUser(int target, int adminNumber, const std::string& adminPassword) = 0;
    virtual bool checkUserPassword(int userNumber, const std::string& password) = 0;
    virtual bool changeUserName(int target, const std::string& newName, int adminNumber,
                                const std::string& adminPassword) = 0;
    virtual bool changeUserPassword(int target, const std::string& newPassword, int adminNumber,
                                    const std::string& adminPassword) = 0;
    virtual bool changeUserIsAdmin(int target, bool isAdministrator, int adminNumber,
                                   const std::string& adminPassword) = 0;
};

class UserFeaturesV1 : public UserFeatures {
public:
    UserFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner);
    UserFeaturesV1(DispatcherRoot& root, DeviceOperator& owner, std::unique_ptr<calsemi::CommsCapableDevice> device);

    std::vector<int> getUsers() override;
    bool getUserInfo(int userNumber, bool& isAdministrator, std::string& name) override;
    bool addUser(const std::string& name, const std::string& password, bool isAdministrator, int adminNumber,
                 const std::string& adminPassword) override;
    // The administrator never removes its own account: the numbers are compared as the drive
    // sees them, by their low 8 bits.
    bool removeUser(int target, int adminNumber, const std::string& adminPassword) override;
    bool checkUserPassword(int userNumber, const std::string& password) override;
    bool changeUserName(int target, const std::string& newName, int adminNumber,
                        const std::string& adminPassword) override;
    bool changeUserPassword(int target, const std::string& newPassword, int adminNumber,
                            const std::string& adminPassword) override;
    bool changeUserIsAdmin(int target, bool isAdministrator, int adminNumber, const std::string& adminPassword) override;

private:
    std::unique_ptr<calsemi::CommsCapableDevice> m_device;
};
