// Wiping a password held in memory once its last use has passed.
#pragma once

#include "platform/system/SecretMemory.h"

#include <string>

// Overwrites every byte with zeros (in a way the compiler keeps) and empties the text.
inline void wipeSecret(std::string& secret)
{
    nsh::system::wipeSecret(secret);
}
