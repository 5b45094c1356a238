// The disk worker: a thread per job, joined before the next one; a job whose owner goes first is
// handed to the process's leftover jobs, joined once it has ended and, at the latest, at exit.
#include "ui/NSHDiskWork.h"

#include "common/system/DebugLog.h"
#include "platform/window/TaskQueue.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

struct NSHDiskWork::State {
    // Read and written on the owner's thread only: the worker touches them through posted tasks.
    bool alive = true;
    bool busy = false;
    // Set by the worker as the last thing its job's thread does.
    std::atomic<bool> ended{false};
};

namespace {

// The threads of jobs whose owner went before they ended. Nobody waits for a running one until
// the program's end: each one left joins those that have ended meanwhile (their threads have
// nothing left to do), and joinLeftoverJobs() the rest.
class LeftoverJobs {
public:
    ~LeftoverJobs() { joinAll(); }

    void keep(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended)
    {
        std::vector<Job> done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto job = m_jobs.begin(); job != m_jobs.end();) {
                if (*job->ended) {
                    done.push_back(std::move(*job));
                    job = m_jobs.erase(job);
                } else {
                    ++job;
                }
            }
            m_jobs.push_back({std::move(thread), std::move(ended)});
        }
        for (Job& job : done)
            job.thread.join();
    }

    void joinAll()
    {
        std::vector<Job> jobs;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            jobs.swap(m_jobs);
        }
        for (Job& job : jobs)
            job.thread.join();
    }

    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_jobs.size();
    }

private:
    struct Job {
        std::thread thread;
        std::shared_ptr<const std::atomic<bool>> ended;
    };
    std::mutex m_mutex;
    std::vector<Job> m_jobs;
};

LeftoverJobs& leftoverJobs()
{
    static LeftoverJobs jobs;
    return jobs;
}

} // namespace

NSHDiskWork::NSHDiskWork() : m_state(std::make_shared<State>()), m_queue(nsh::window::currentTaskQueue())
{
    // Made before any job runs, so that the keeper outlives what the jobs make meanwhile.
    leftoverJobs();
}

NSHDiskWork::~NSHDiskWork()
{
    m_state->alive = false;
    if (!m_thread.joinable())
        return;
    // A job whose end has run (or that ended meanwhile) has nothing left but its thread's return.
    if (!m_state->busy || m_state->ended) {
        m_thread.join();
        return;
    }
    logMessage("NSHDiskWork : the window went before its job ended; the job ends on its own\n");
    leftoverJobs().keep(std::move(m_thread), std::shared_ptr<const std::atomic<bool>>(m_state, &m_state->ended));
}

bool NSHDiskWork::isBusy() const
{
    return m_state->busy;
}

bool NSHDiskWork::start(std::function<void()> job, std::function<void()> done)
{
    if (m_state->busy)
        return false;
    // The previous job's end has run, so its thread has ended or is about to.
    if (m_thread.joinable())
        m_thread.join();
    m_state->busy = true;
    m_state->ended = false;
    m_thread = std::thread([job = std::move(job), done = std::move(done), state = m_state, queue = m_queue]() mutable {
        if (job)
            job();
        // What the job held goes here, on the worker, not with the end on the owner's thread.
        job = nullptr;
        bool posted = queue->post([done = std::move(done), state]() {
            if (!state->alive)
                return;
            state->busy = false;
            if (done)
                done();
        });
        if (!posted)
            logMessage("NSHDiskWork : the owner's thread takes no more work\n");
        state->ended = true;
    });
    return true;
}

void NSHDiskWork::joinLeftoverJobs()
{
    leftoverJobs().joinAll();
}

size_t NSHDiskWork::leftoverJobCount()
{
    return leftoverJobs().count();
}
