// The process's bus root: it names the process on the bus, keeps the registry of its
// DispatcherObjects, serves its pipe on its own thread and hands every received message to the
// object it addresses on the thread that built the root. The service's root also keeps the
// notification targets; a windowed program's root registers one object with the service.
//
// The building thread must run its message loop for as long as the root lives: an EventLoop
// (platform/window/EventLoop.h), or the toolkit's loop after installWxTaskQueue() in a wx program.
#pragma once

#include "common/bus/DispatcherMessage.h"
#include "common/system/NMThread.h"
#include "platform/ipc/MessagePipe.h"
#include "platform/ipc/RefusalRuns.h"
#include "platform/window/RunsTimer.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <vector>

class DispatcherObject;
class PipeServer;

inline constexpr const char* kServiceRootName = "com.nemro.storagehub.service.dispatcherroot";
// The reply-to object of every notification registration: the device array controller.
inline constexpr const char* kDeviceArrayObjectName = "DeviceArrayDispatcherObject";

// What one uid may hold among the service's notification targets, and the longest object name a
// target may carry: registrations beyond them are refused.
inline constexpr size_t kMaxTargetsPerUid = 32;
// The service's connections to one uid's targets are never closed to make room for that uid's
// other roots, nor for another uid's.
static_assert(kMaxTargetsPerUid < nsh::ipc::kMaxLastingConnectionsPerUid);
inline constexpr size_t kMaxTargetObjectName = 256;
// A target whose pipe was busy (its program accepts no connection) at this many notifications in
// a row is dropped; the program registers again when it reads again.
inline constexpr unsigned kMaxTargetBusyNotifications = 8;

// How often one target hears of one kind of change of one drive when another uid's requests made
// it: the first change is told at once, later ones within the period once at its end. A uid that
// floods the service with changes so costs another uid's programs (which ask again at each one)
// one round of requests a period, never its own flood.
inline constexpr std::chrono::milliseconds kForeignNotificationPeriod{500};

// The root name of a windowed program: its file name, a colon and its process id
// ("NemroStorageHub:2816").
std::string makeProcessRootName();

// An object of another process that receives every notification of the service, with the uid
// that registered it (only that uid, or the system account, may remove it).
struct NotificationTarget {
    std::string objectName;
    std::string rootName;
    uid_t owner = 0;
    // Notifications in a row that found its pipe busy.
    unsigned busy = 0;
};

class DispatcherRoot : public NMThread {
public:
    // The windowed program's root, made on first use under makeProcessRootName().
    static DispatcherRoot& instance();
    // Ends the program's root (at exit, after its objects).
    static void destroyInstance();
    // A new root under the service's name. ADMISSION, when given, decides which uids may write
    // to its pipe at all (the service: the system account and users with a session).
    static std::unique_ptr<DispatcherRoot> createServiceRoot(std::function<bool(uid_t)> admission = {});

    explicit DispatcherRoot(std::string name, std::function<bool(uid_t)> admission = {});
    // Deregisters the notification object, stops the pipe and its thread. Objects still registered
    // are not deleted; destroy every object before its root.
    ~DispatcherRoot() override;

    const std::string& name() const { return m_name; }
    bool isServiceRoot() const { return m_name == kServiceRootName; }
    // False when the pipe could not be made: the root then sends but receives nothing.
    bool isListening() const;

    std::string registerObject(DispatcherObject* object, const std::string& wantedName);
    bool unregisterObject(DispatcherObject* object);
    DispatcherObject* findObject(const std::string& name);

    // Windowed programs: registers `object` with the service for notifications (after
    // deregistering the previous one); nullptr only deregisters. Does nothing in the service.
    void setNotificationObject(DispatcherObject* object);

    // Any thread. Nothing is returned: a message arrives or is lost with a log line.
    void sendToService(const std::string& receiverObject, const std::string& replyToObject,
                       const std::string& command, const std::vector<std::string>& arguments);
    // Answers RECEIVED at its reply-to root, only to a listener of its sender's uid there (see
    // DispatcherMessage::sender); otherwise the answer is dropped and counted per sender in a run.
    void reply(const DispatcherMessage& received, const std::string& command, const std::vector<std::string>& arguments);
    // Targets whose uid the root's admission no longer lets in (a user who logged off) are dropped
    // instead of notified, and so are targets whose pipe is now a link or another uid's listener.
    // In the service, a notification made for a caller (the thread's CallerLines) reaches the
    // targets of other uids at most once each kForeignNotificationPeriod (see there).
    void notifyAll(const std::string& command, const std::vector<std::string>& arguments);
    void send(const DispatcherMessage& message);

    // Called on the root's thread when a text of the service may have been lost on its way to this
    // program (the program could not take it, or the service cut its connection off): the program
    // asks again for what it holds. Set on that thread.
    void setLossObserver(std::function<void()> observer) { m_lossObserver = std::move(observer); }

    // Called on the root's thread after each received text was handled (the service logs its
    // main loop's wait again); set on that thread.
    void setDeliveryObserver(std::function<void()> observer) { m_deliveryObserver = std::move(observer); }

    // The root's thread: a text received from process PROCESS of uid `sender`.
    void receiveText(const std::string& text, uid_t sender, pid_t process = 0);
    void dispatch(const DispatcherMessage& message, uid_t sender);

    // The service's targets. A target is added only when the pipe of its root belongs to `sender`,
    // its object name is not too long and `sender` holds fewer than kMaxTargetsPerUid targets.
    bool addNotificationTarget(const std::string& objectName, const std::string& rootName, uid_t sender);
    bool removeNotificationTarget(const std::string& rootName, uid_t sender);
    std::vector<NotificationTarget> notificationTargets() const;

protected:
    // The pipe thread's body.
    void run() override;

private:
    void startPipeServer(std::function<bool(uid_t)> admission);
    // Removes the first target equal to TARGET (one whose pipe is gone, or whose uid may no longer
    // reach the service).
    void dropNotificationTarget(const NotificationTarget& target, bool pipeGone);
    void forgetKeptNotifications(const NotificationTarget& target);
    // The connections a write closed with texts unread to make room within OWNER's bounds (see
    // nsh::ipc::PipeWrite::evicted): counted in a run of OWNER, and their targets dropped as at the
    // quota (their programs see the connection end and register again).
    void rootsEvicted(const std::vector<std::string>& roots, uid_t owner);
    // Counts a notification that found TARGET's pipe busy (or not); drops a target that stays busy.
    void noteTargetBusy(const NotificationTarget& target, bool busy);
    void stopPipeServer();
    // How this root's messages are written: the service queues what a program cannot take yet.
    nsh::ipc::WhenBusy senderMode() const;
    // The pipe's thread: a text the hand-over refused. A request to the service whose command has
    // a "not done" answer gets it at once.
    void refuseText(const std::string& text, uid_t sender, pid_t process);
    // Writes one notification to TARGET, whose owner ADMITTED says may still be reached.
    void notifyTarget(const NotificationTarget& target, const std::string& command,
                      const std::vector<std::string>& arguments, const std::function<bool(uid_t)>& admitted);
    // A notification caused by another uid than TARGET's owner: true when it is to be written now;
    // otherwise it is kept to be written at the end of the target's period for it.
    bool foreignNotificationDue(const NotificationTarget& target, const std::string& command,
                                const std::vector<std::string>& arguments);
    // The main loop's timer: writes the kept notifications whose period ended.
    void sendKeptNotifications();

    std::string m_name;
    mutable std::mutex m_lock;
    std::map<std::string, DispatcherObject*> m_registry;
    DispatcherObject* m_notificationObject = nullptr;
    std::vector<NotificationTarget> m_targets;
    // Targets dropped because their pipe was no longer their owner's, logged per owner in runs;
    // and, per sender in runs, texts that could not be read and requests whose reply-to root is
    // not the sender's. The root's loops end them: the pipe's as it waits, and in the service the
    // main loop's timer while one has a count to write.
    nsh::ipc::RefusalRuns m_foreignListeners;
    // Replies dropped for the same reasons, logged per requester in runs.
    nsh::ipc::RefusalRuns m_foreignReplies;
    nsh::ipc::RefusalRuns m_unreadable;
    nsh::ipc::RefusalRuns m_foreignReplyTo;
    // Replies to roots cut off for what they left unread, per requester in runs.
    nsh::ipc::RefusalRuns m_cutOffReplies;
    // Roots closed with texts unread to make room for another of the same uid's, per uid in runs.
    nsh::ipc::RefusalRuns m_evictedRoots;
    std::function<void()> m_lossObserver;
    std::unique_ptr<nsh::window::RunsTimer> m_runsTimer;
    std::unique_ptr<PipeServer> m_pipeServer;
    // Who may reach the service at all; a target whose uid no longer may is notified no more.
    std::function<bool(uid_t)> m_admission;
    std::function<void()> m_deliveryObserver;
    // Per target, kind and drive (the notification's arguments): when a notification caused by
    // another uid was last written, and whether one is kept for the end of the period. Guarded by
    // m_keptLock; the timer is of the main loop (the service's root only).
    struct KeptNotification {
        std::chrono::steady_clock::time_point lastSent;
        bool kept = false;
    };
    using KeptKey = std::tuple<std::string, std::string, uid_t, std::string, std::vector<std::string>>;
    std::mutex m_keptLock;
    std::map<KeptKey, KeptNotification> m_kept;
    std::shared_ptr<nsh::window::EventLoop> m_mainLoop;
    int m_keptTimer = 0;
    std::optional<std::chrono::steady_clock::time_point> m_keptTimerDue;
    std::atomic<bool> m_stop{false};
};
