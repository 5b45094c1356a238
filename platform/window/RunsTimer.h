// Ends the runs of log lines (platform/ipc/RefusalRuns) that an owner keeps, by a timer of the
// event loop of the thread that made it: armed when a run gets a count to write and again for as
// long as one has, never otherwise, so an idle loop is not woken for them.
#pragma once

#include "platform/ipc/RefusalRuns.h"
#include "platform/window/EventLoop.h"

#include <memory>
#include <vector>

namespace nsh::window {

class RunsTimer {
public:
    // On the loop's thread; RUNS outlive the timer. Sets each one's due hook.
    explicit RunsTimer(std::vector<nsh::ipc::RefusalRuns*> runs);
    // On the loop's thread.
    ~RunsTimer();
    RunsTimer(const RunsTimer&) = delete;
    RunsTimer& operator=(const RunsTimer&) = delete;

private:
    struct Shared;
    // Any thread: arms the timer for the earliest end the runs report.
    static void arm(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> m_shared;
};

} // namespace nsh::window
