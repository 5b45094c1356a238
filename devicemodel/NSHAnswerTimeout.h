// How long a window waits for a drive's answer through the service before it gives the user the
// window back (the service sends no answer when it cannot open the drive).
#pragma once

#include <chrono>

inline constexpr std::chrono::milliseconds kAnswerTimeout{30000};
