// A windowed program's model of the drives the service owns: it registers with the service as the
// process's notification object (retrying every second until answered), keeps one proxy per drive
// the service reports, routes the change notifications to the proxies and tells the view when a
// proxy became ready and when its drive went away. After evidence of a service restart, which
// only the service's pipe gives (a pipe made anew, a new process to answer the registration), it
// registers once more and reconciles its list: every kept drive is asked again for everything its
// kind waits for, and one the new service announces with another kind or product is made anew.
// When the root tells it that a text of the service may have been lost, it registers again too and
// its proxies ask again what may be missing.
#pragma once

#include "devicemodel/NSHRepeatingTimer.h"
#include "common/bus/DispatcherObject.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <sys/types.h>
#include <vector>

class DispatcherRoot;
class NSHDevice;
class NSHMainViewController;

inline constexpr std::chrono::milliseconds kRegistrationRetryPeriod{1000};
// A drive still without every first answer after this many ticks of the pipe's watch (one a
// second) asks again what it has no answer to: the service may have dropped a query of this
// program while its user's other processes filled their share of its queues, and a query without a
// "not done" answer would otherwise leave the drive out of the list for good. Long enough for the
// first queries of a drive that takes seconds a call.
inline constexpr unsigned kUnansweredAskAgainTicks = 30;

class NSHDeviceArrayController : public DispatcherObject {
public:
    NSHDeviceArrayController(DispatcherRoot& root, NSHMainViewController* view, const NSHTimerFactory& timers);
    ~NSHDeviceArrayController() override;

    void performMessage(const DispatcherMessage& message) override;

    NSHDevice* createDevice(const std::string& deviceId, const std::string& deviceType, int32_t productId);
    void deleteDevice(const std::string& deviceId);
    NSHDevice* findDevice(const std::string& deviceId) const;
    int getDeviceCount() const { return static_cast<int>(m_devices.size()); }
    NSHDevice* getDeviceAt(int index) const { return m_devices[static_cast<size_t>(index)].get(); }
    int getReadyDeviceCount() const;
    void deviceReady(NSHDevice* device);
    NSHMainViewController* getViewController() const { return m_view; }
    // The view is going away (program exit): nothing is told to it any more.
    void detachView() { m_view = nullptr; }

    // A proxy's request drew "Error_NoSuchObject": the service no longer knows the drive, which
    // has gone. It is no evidence of a service restart.
    void serviceLostDevice(const std::string& deviceId);
    bool isRegistered() const { return m_registered; }
    // One more each time a service process answers the registration: an answer asked of an
    // earlier one can no longer come.
    uint64_t registrationCount() const { return m_registrations; }

    // A text of the service may have been lost on its way here (see DispatcherRoot::setLossObserver):
    // the controller registers again, and once answered every proxy asks again what may be missing.
    void messagesLost();

    // The service's pipe as it stands now (none while there is none): a pipe made anew is another
    // service process.
    using PipeIdentity = std::optional<std::tuple<dev_t, ino_t, time_t, long>>;
    static PipeIdentity servicePipeIdentity();

    // The timers' routines (the toolkit's or a test's timer calls them).
    void registrationRetry();
    void watchServicePipe();

private:
    void registerWithService();
    // Each tick of the pipe's watch: a drive that has waited too long for its first answers asks
    // again.
    void askAgainUnanswered();
    // Takes the drive out of the view (clearing the selection when it pointed at it) and frees it.
    void removeDevice(NSHDevice* device);
    void restartEvidence(const char* what);
    // Tells the view of the service's loss, once per loss.
    void serviceWentAway();

    std::vector<std::unique_ptr<NSHDevice>> m_devices;
    DispatcherRoot& m_root;
    NSHMainViewController* m_view;
    std::unique_ptr<NSHRepeatingTimer> m_registrationTimer;
    std::unique_ptr<NSHRepeatingTimer> m_watchTimer;
    bool m_registered = false;
    uint64_t m_registrations = 0;
    bool m_reconcile = false;
    bool m_askAgain = false;
    // The ticks of the pipe's watch each drive not yet ready has waited since it last asked.
    std::map<std::string, unsigned> m_unansweredTicks;
    // The drives kept across the last restart whose announcement by the new service has not come
    // yet: an announcement of another kind or product remakes the proxy.
    std::set<std::string> m_keptAcrossRestart;
    // The service's pipe as it was when the service last answered the registration.
    PipeIdentity m_servicePipe;
    bool m_servicePipeGone = false;
    bool m_serviceLossTold = false;
};
