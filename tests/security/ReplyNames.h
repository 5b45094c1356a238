// How the tests know a window's requests: each names a reply-to object of its own, called after
// the window's bus object ("AddUser_DispatcherObject.12").
#pragma once

#include <string>

namespace nsh::test {

inline bool repliesTo(const std::string& replyTo, const std::string& base)
{
    return replyTo.size() > base.size() + 1 && replyTo.compare(0, base.size() + 1, base + ".") == 0;
}

} // namespace nsh::test
