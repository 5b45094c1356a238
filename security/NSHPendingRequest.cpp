// The request in flight of a security dialog.
#include "security/NSHPendingRequest.h"

#include "devicemodel/NSHDeviceKinds.h"
#include "common/system/DebugLog.h"
#include "security/NSHSecret.h"


NSHPendingRequest::NSHPendingRequest(std::unique_ptr<NSHRepeatingTimer> timer) : m_timer(std::move(timer))
{
}

NSHPendingRequest::~NSHPendingRequest()
{
    finish();
}

bool NSHPendingRequest::begin(const std::string& answer, std::function<void()> onTimeout)
{
    if (isPending())
        return false;
    m_onTimeout = std::move(onTimeout);
    next(answer);
    return true;
}

void NSHPendingRequest::next(const std::string& answer)
{
    m_awaited = answer;
    if (m_timer)
        m_timer->start(kAnswerTimeout, [this] {
            logMessage("NSHPendingRequest : no answer came for %s\n", m_awaited.c_str());
            auto onTimeout = std::move(m_onTimeout);
            finish();
            if (onTimeout)
                onTimeout();
        });
}

bool NSHPendingRequest::take(const std::string& command)
{
    if (!isPending() || command != m_awaited)
        return false;
    m_awaited.clear();
    if (m_timer)
        m_timer->stop();
    return true;
}

void NSHPendingRequest::abandon()
{
    finish();
}

void NSHPendingRequest::finish()
{
    if (m_timer)
        m_timer->stop();
    m_awaited.clear();
    m_onTimeout = nullptr;
    userNumber = -1;
    wipeSecret(secret);
}

void readDriveStateAgain(NSHDevice* device)
{
    auto* k7 = dynamic_cast<NSHK7Enterprise*>(device);
    if (!k7)
        return;
    k7->requestUsers();
    k7->requestLockStatus();
}
