// The reply-to objects of one window's requests to the service: one per request, named once in the
// process and never again. The service's answers name neither the drive nor the request, but each
// goes to the reply-to object its request named, so an answer reaches the request it belongs to
// while that request waits, and nothing at all once it has ended (answered, given up, cancelled):
// a late answer can never be taken for another request's, whichever drive it comes from.
#pragma once

#include "common/bus/DispatcherObject.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DispatcherRoot;

class NSHRequestReplies {
public:
    // True when the message was the request's answer, which ends the request; a message the
    // request does not wait for (another command) leaves it waiting.
    using Handler = std::function<bool(const DispatcherMessage& message)>;

    // The objects are named `baseName` + "." + a number the process never hands out twice.
    NSHRequestReplies(DispatcherRoot& root, std::string baseName);
    ~NSHRequestReplies();
    NSHRequestReplies(const NSHRequestReplies&) = delete;
    NSHRequestReplies& operator=(const NSHRequestReplies&) = delete;

    // A new reply-to object for the next request, its name returned; the object of the request
    // before ends. Its messages go to `handler` until one is the answer.
    std::string open(Handler handler);
    // The request now waiting has ended without its answer: should it still come, it reaches no
    // object.
    void close();
    bool isOpen() const { return m_current != nullptr; }
    // The name of the object now waiting; empty when none waits.
    std::string currentName() const;

private:
    struct Reply;
    void deliver(Reply* reply, const DispatcherMessage& message);
    // Frees the ended objects, but never one whose message is being handled.
    void dropEnded();

    DispatcherRoot& m_root;
    std::string m_baseName;
    std::unique_ptr<Reply> m_current;
    std::vector<std::unique_ptr<Reply>> m_ended;
    std::vector<Reply*> m_delivering;
};
