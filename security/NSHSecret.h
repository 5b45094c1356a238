// Wiping a password held in memory once its last use has passed.
#pragma once

#include <string>

// Overwrites every byte with zeros (in a way the compiler keeps) and empties the text.
inline void wipeSecret(std::string& secret)
{
    volatile char* bytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i)
        bytes[i] = 0;
    secret.clear();
}
