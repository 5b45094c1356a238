// The two security chains: the requests of each step, the answers that move the run on, and what
// a failed step gives back to the drive's flags.
#include "security/NSHSecurityRun.h"

#include "devicemodel/NSHDevice.h"
#include "devicemodel/NSHUser.h"
#include "common/bus/DispatcherMessage.h"
#include "common/bus/DispatcherRoot.h"
#include "common/bus/MessageVocabulary.h"
#include "common/system/DebugLog.h"
#include "security/NSHDiskVolumes.h"
#include "security/NSHPendingRequest.h"
#include "security/NSHSecret.h"
#include "security/NSHSecurityRules.h"

namespace v = vocabulary;

namespace {

bool isTrue(const DispatcherMessage& message)
{
    return !message.arguments().empty() && message.arguments()[0] == "1";
}

std::string firstValue(const DispatcherMessage& message)
{
    return message.arguments().empty() ? std::string() : message.arguments()[0];
}

} // namespace

NSHSecurityRun::NSHSecurityRun(DispatcherRoot& root, std::string replyTo, NSHSecurityRunHost& host)
    : m_host(host), m_root(root), m_replies(root, std::move(replyTo))
{
}

NSHSecurityRun::~NSHSecurityRun() = default;

bool NSHSecurityRun::bind(NSHDevice* device)
{
    if (isRunning() || !device)
        return false;
    m_deviceId = device->getId();
    m_clickDiskNumber = device->getDiskNumber();
    m_encryptedAtStart = device->isEncryptionEnabled();
    m_encryptedNow = m_encryptedAtStart;
    m_values = NSHFormatValues{};
    m_values.deviceId = m_deviceId;
    return true;
}

NSHDevice* NSHSecurityRun::device()
{
    return isRunning() ? m_host.findDevice(m_deviceId) : nullptr;
}

void NSHSecurityRun::startWait()
{
    if (!m_timerMade) {
        m_answerTimer = m_host.makeAnswerTimer();
        m_timerMade = true;
    }
    if (m_answerTimer)
        m_answerTimer->start(kAnswerTimeout, [this] { noAnswer(); });
}

void NSHSecurityRun::send(const std::string& command, const std::vector<std::string>& arguments)
{
    m_expected = v::resultName(command);
    // The request that follows a step's disk work waits what is left of the wait the work started.
    if (!m_timerRunsOn)
        startWait();
    m_timerRunsOn = false;
    const std::string replyTo = m_replies.open([this](const DispatcherMessage& answer) { return takeAnswer(answer); });
    m_root.sendToService(m_deviceId, replyTo, command, arguments);
}

void NSHSecurityRun::noAnswer()
{
    if (m_answerTimer)
        m_answerTimer->stop();
    if (!isRunning() || (m_expected.empty() && !m_working))
        return;
    if (m_working)
        logMessage("NSHSecurityRun : the disk work did not end within the wait; the run ends\n");
    else
        logMessage("NSHSecurityRun : no answer came for %s; the run ends\n", m_expected.c_str());
    end(true, m_encryptedNow);
    m_host.showStep(NSHRunStep::Failed);
    m_host.reportFailure(kNoAnswerText);
}

bool NSHSecurityRun::takeAnswer(const DispatcherMessage& message)
{
    if (!isRunning() || m_expected.empty() || message.command() != m_expected) {
        logMessage("NSHSecurityRun : %s is not the answer the run waits for; it is ignored\n", message.command().c_str());
        return false;
    }
    m_expected.clear();
    if (m_answerTimer)
        m_answerTimer->stop();
    // A drive that went while its answer was on its way ends the run: nothing goes to its id again.
    if (!m_host.findDevice(m_deviceId)) {
        driveGone(m_deviceId);
        return true;
    }
    handle(message);
    return true;
}

void NSHSecurityRun::end(bool restoreFlags, bool encrypted)
{
    if (!isRunning())
        return;
    if (restoreFlags) {
        if (NSHDevice* drive = device()) {
            drive->setFormatting(false);
            drive->setEncryptionEnabled(encrypted);
            m_host.reattachSecurityPanel();
        }
    }
    m_replies.close();
    if (!m_expected.empty()) {
        // The request may have been carried out unseen, or not at all: what the drive is comes
        // from the drive, and the page follows its answers.
        readDriveStateAgain(device());
    }
    m_expected.clear();
    m_working = false;
    m_timerRunsOn = false;
    if (m_answerTimer)
        m_answerTimer->stop();
    m_deviceId.clear();
    ++m_generation;
    ended();
}

void NSHSecurityRun::cancel()
{
    end(false, false);
}

void NSHSecurityRun::driveGone(const std::string& deviceId)
{
    if (!isRunning() || deviceId != m_deviceId)
        return;
    logMessage("NSHSecurityRun : the drive went during the run\n");
    end(false, false);
    m_host.showStep(NSHRunStep::Failed);
}

void NSHSecurityRun::afterWork(std::function<void()> job, std::function<void()> next)
{
    // Until the worker ends the run waits for no answer, but the step's wait runs from here: the
    // request that follows has what is left of it. The worker's end moves the run on only when the
    // run is still the one that started it.
    uint64_t generation = m_generation;
    m_working = true;
    startWait();
    m_timerRunsOn = true;
    if (!m_work.start(std::move(job), [this, generation, next = std::move(next)] {
            if (!isRunning() || generation != m_generation)
                return;
            m_working = false;
            if (!m_host.findDevice(m_deviceId))
                driveGone(m_deviceId);
            else
                next();
        })) {
        logMessage("NSHSecurityRun : the disk worker is busy\n");
        m_working = false;
        end(true, m_encryptedAtStart);
        m_host.showStep(NSHRunStep::Failed);
    }
}

void NSHSecurityRun::checkFormatThen(std::function<void()> next)
{
    auto refusal = std::make_shared<std::optional<std::string>>();
    NSHFormatCheck check = m_host.formatCheck();
    afterWork(
        [check, refusal] {
            if (check)
                *refusal = check();
        },
        [this, refusal, next = std::move(next)] {
            if (!*refusal) {
                next();
                return;
            }
            logMessage("NSHSecurityRun : the format would be refused (%s); nothing is changed\n", (*refusal)->c_str());
            end(true, m_encryptedAtStart);
            m_host.showStep(NSHRunStep::Failed);
            m_host.showMessage(kAdministratorMustFormatText);
        });
}

void NSHSecurityRun::lockAndDismountThen(std::function<void()> next)
{
    auto path = std::make_shared<std::string>();
    int number = m_clickDiskNumber;
    afterWork(
        [path, number] {
            // The disk is the drive's disk at the click; its path pins it for the rest of the run.
            *path = diskPathOfNumber(number);
            if (!lockAndDismountDiskVolumes(number, *path))
                logMessage("NSHSecurityRun : the volumes of disk %d could not all be dismounted\n", number);
        },
        [this, path, next = std::move(next)] {
            m_values.diskPath = *path;
            next();
        });
}

void NSHSecurityRun::takeDiskNumber(const std::string& value)
{
    int32_t number = -1;
    if (!parseDecimal(value, number))
        number = -1;
    m_values.diskNumber = number;
}

void NSHSecurityRun::takeSize(const std::string& value)
{
    uint64_t size = 0;
    m_values.deviceSize = parseDecimal(value, size) ? size : 0;
}

void NSHSecurityRun::finish(const std::string& deviceName, bool encryptedAfter)
{
    m_values.deviceName = deviceName;
    if (m_values.diskNumber < 0) {
        logMessage("NSHSecurityRun : the drive has no disk number; nothing is formatted\n");
        end(true, encryptedAfter);
        m_host.showStep(NSHRunStep::Failed);
        m_host.reportFailure(kNoDiskText);
        return;
    }
    NSHFormatValues values = m_values;
    m_host.showStep(NSHRunStep::Formatting);
    // The formatting flag stays set until the worker announces its end for this drive.
    end(false, encryptedAfter);
    m_host.startFormat(values);
}

// ---- enabling encryption ----------------------------------------------------------------------

NSHFirstAdminRun::~NSHFirstAdminRun()
{
    ended();
}

bool NSHFirstAdminRun::start(NSHDevice* device, const std::string& login, const std::string& password)
{
    if (!bind(device))
        return false;
    m_login = login;
    m_password = password;
    // Nothing is asked of the drive before the format is known to be possible.
    checkFormatThen([this] { send(v::kGetCapabilities); });
    return true;
}

void NSHFirstAdminRun::ended()
{
    wipeSecret(m_password);
    m_login.clear();
}

void NSHFirstAdminRun::handle(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    if (command == v::resultName(v::kGetCapabilities)) {
        takeCapabilities(message.arguments(), m_values);
        m_host.showStep(NSHRunStep::Busy);
        if (NSHDevice* drive = device()) {
            drive->setFormatting(true);
            m_host.reattachSecurityPanel();
        }
        lockAndDismountThen([this] {
            send(v::kAddUser, makeDispatcherArguments(m_login, m_password, "1", "0", m_password));
        });
    } else if (command == v::resultName(v::kAddUser)) {
        if (!isTrue(message)) {
            end(true, false);
            m_host.showStep(NSHRunStep::Failed);
            m_host.showMessage("Adding first user failed");
            return;
        }
        m_host.showStep(NSHRunStep::Confirmed);
        m_host.showMessage("First admin added with success\n");
        confirmEncryption(true);
        if (NSHDevice* drive = device())
            drive->setEncryptionEnabled(true);
        logMessage("First Admin added with success.\n");
        send(v::kUnlock, makeDispatcherArguments("1", m_password));
    } else if (command == v::resultName(v::kUnlock)) {
        if (!isTrue(message)) {
            // The drive has its administrator but stays locked and unformatted; a locked drive
            // takes no login.
            wipeSecret(m_password);
            end(true, true);
            m_host.showMessage("Unlocking the device has failed.");
            return;
        }
        // The drive is unlocked by this run's own request: the proxy knows it before the drive's
        // next lock answer, so the administrator's login, given now, is kept.
        if (NSHDevice* drive = device())
            drive->setLocked(false);
        m_host.firstAdminAdded(deviceId(), NSHUser(1, m_login, m_password, true));
        // The last request that needs the password has been answered.
        wipeSecret(m_password);
        send(v::kGetDiskNumber);
    } else if (command == v::resultName(v::kGetDiskNumber)) {
        takeDiskNumber(firstValue(message));
        send(v::kGetDeviceSize);
        m_host.showStep(NSHRunStep::Hidden);
    } else if (command == v::resultName(v::kGetDeviceSize)) {
        takeSize(firstValue(message));
        send(v::kGetDeviceName);
    } else if (command == v::resultName(v::kGetDeviceName)) {
        finish(firstValue(message), true);
    }
}

// ---- disabling encryption ---------------------------------------------------------------------

NSHResetRun::~NSHResetRun()
{
    ended();
}

bool NSHResetRun::start(NSHDevice* device, int32_t userNumber, const std::string& password)
{
    if (!bind(device))
        return false;
    m_userNumber = std::to_string(userNumber);
    m_password = password;
    m_host.showStep(NSHRunStep::Busy);
    checkFormatThen([this] {
        if (NSHDevice* drive = this->device()) {
            drive->setFormatting(true);
            m_host.reattachSecurityPanel();
        }
        send(v::kCheckUserPassword, makeDispatcherArguments(m_userNumber, m_password));
    });
    return true;
}

void NSHResetRun::ended()
{
    wipeSecret(m_password);
    m_userNumber.clear();
}

void NSHResetRun::handle(const DispatcherMessage& message)
{
    const std::string& command = message.command();
    if (command == v::resultName(v::kCheckUserPassword)) {
        if (!isTrue(message)) {
            end(true, true);
            m_host.showStep(NSHRunStep::Failed);
            m_host.showMessage(
                refusedPasswordText(message.arguments(), "The password you entered is false. Please try again."));
            return;
        }
        m_host.showStep(NSHRunStep::Confirmed);
        m_host.showMessage("Checking password with success\n");
        logMessage("Admin password checked with success.\n");
        send(v::kGetCapabilities);
    } else if (command == v::resultName(v::kGetCapabilities)) {
        takeCapabilities(message.arguments(), m_values);
        lockAndDismountThen([this] {
            if (NSHDevice* drive = device())
                drive->setEncryptionEnabled(false);
            send(v::kDisableEncryption, makeDispatcherArguments(m_userNumber, m_password));
        });
    } else if (command == v::resultName(v::kDisableEncryption)) {
        wipeSecret(m_password);
        if (!isTrue(message)) {
            m_host.showMessage("Disabling encryption has failed.\n");
            logMessage("does not Disable Encryption.\n");
            // The drive is still encrypted.
            end(true, true);
            m_host.showStep(NSHRunStep::Failed);
            return;
        }
        m_host.showMessage("Disabling encryption with success\n");
        logMessage("Disable Encryption is OK\n");
        confirmEncryption(false);
        send(v::kGetDiskNumber);
    } else if (command == v::resultName(v::kGetDiskNumber)) {
        takeDiskNumber(firstValue(message));
        m_host.showStep(NSHRunStep::Hidden);
        int number = m_values.diskNumber;
        std::string path = m_values.diskPath;
        // The system rescans its disks before the size is asked, off the GUI thread.
        afterWork([number, path] { rescanAndRefreshDisk(number, {}, path); }, [this] { send(v::kGetDeviceSize); });
    } else if (command == v::resultName(v::kGetDeviceSize)) {
        takeSize(firstValue(message));
        send(v::kGetDeviceName);
    } else if (command == v::resultName(v::kGetDeviceName)) {
        finish(firstValue(message), false);
    }
}
