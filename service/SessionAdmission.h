// Who may write to the service's pipe: the system account and the users with a session on this
// machine (the console session and logind's local sessions), as only interactively logged-on
// users may reach the service.
#pragma once

#include <sys/types.h>

// True when UID is logged on at the console (not logged off) or holds a local, live session of
// logind.
bool hasLocalSession(uid_t uid);

// The rule the service's pipe applies to every writer; refusals are logged by the pipe server.
bool mayUseServicePipe(uid_t uid);
