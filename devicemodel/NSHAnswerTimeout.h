// How long a window waits for a drive's answer through the service before it gives the user the
// window back (the service sends no answer when it cannot open the drive).
#pragma once

#include <chrono>

inline constexpr std::chrono::milliseconds kAnswerTimeout{30000};

// A lock is the longest request a window sends: the service reads the drive's users, de-authorises
// the drive and reads its state back, eight calls to the drive (each an open and a control), served
// after the drive's turn of its own poll and a request of each other program (a lock status read is
// four more): some sixteen calls, which a drive that takes 3 s a call answers in about 50 s. The
// lock window waits this long (calls of up to 11 s) before it tells the user that the drive has not
// answered yet, and it still takes and tells the late answer.
inline constexpr std::chrono::milliseconds kLockAnswerTimeout{180000};
