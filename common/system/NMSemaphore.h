// A counting semaphore with a maximum count: the binary form guards a queue, the counting form
// counts its messages.
#pragma once

#include "platform/system/Semaphore.h"

class NMSemaphore {
public:
    // The binary semaphore: initial count 1, maximum 1.
    NMSemaphore();
    // The counting semaphore: the given initial count, maximum 0x7fffffff.
    explicit NMSemaphore(long initialCount);
    virtual ~NMSemaphore();

    NMSemaphore(const NMSemaphore&) = delete;
    NMSemaphore& operator=(const NMSemaphore&) = delete;

    // Takes one unit without waiting; true when a unit was taken.
    bool tryWait();
    // Waits without time limit for one unit.
    bool wait();
    // Gives one unit back; false when the maximum count would be exceeded.
    bool post();

private:
    nsh::system::Semaphore m_semaphore;
};
