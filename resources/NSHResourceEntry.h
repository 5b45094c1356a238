// The table of embedded resources that the picture maker writes: plain data, no toolkit.
#pragma once

#include <cstddef>

// One embedded resource: a name (upper case), a type ("PNG" for pictures, "ICON" for the program
// icons, one entry per size) and its data, a complete PNG file.
struct NSHResourceEntry {
    const char* name;
    const char* type;
    const unsigned char* data;
    size_t size;
};

// The embedded set, made by the picture maker.
extern const NSHResourceEntry kEmbeddedResources[];
extern const size_t kEmbeddedResourceCount;

