// The lock family of a drive with hardware encryption, and its k7 version: lock, unlock with a
// user's password, encryption off, the lock state, and the start-up mount of a drive without users.
#pragma once

#include "service/Features.h"
#include "service/comms/CommsCapableDevice.h"

#include <memory>

class LockFeatures : public Features {
public:
    using Features::Features;
    bool handlesMessage(const DispatcherMessage& message) const override;
    void performMessage(const DispatcherMessage& message) override;
    std::string name() const override;

    virtual bool lock() = 0;
    virtual void initEncryptionStatus() = 0;
    virtual bool isLocked() = 0;
    virtual bool unlock(int userNumber, const std::string& password) = 0;
    virtual bool disableEncryption(int userNumber, const std::string& password) = 0;

protected:
    // Set by an operation whenever the drive's authentication changed, whatever it returned, so
    // that the programs learn of every change (an unlocked drive whose mount failed, say).
    bool m_authenticationChanged = false;
};

class LockFeaturesV1 : public LockFeatures {
public:
    LockFeaturesV1(DispatcherRoot& root, const std::string& devicePath, DeviceOperator& owner);
    // With a comms device of the caller's (tests); null stands for one that could not be made.
    LockFeaturesV1(DispatcherRoot& root, DeviceOperator& owner, std::unique_ptr<calsemi::CommsCapableDevice> device);

    bool lock() override;
    void initEncryptionStatus() override;
    // An authentication state that cannot be read (a failed or cut status answer) reports "not
    // locked", as a failed transport does; the failure is logged.
    bool isLocked() override;
    bool unlock(int userNumber, const std::string& password) override;
    bool disableEncryption(int userNumber, const std::string& password) override;

private:
    std::unique_ptr<calsemi::CommsCapableDevice> m_device;
};
