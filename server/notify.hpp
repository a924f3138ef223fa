// Readiness for a service manager. Run as a service of the notify type, the
// server is handed a datagram socket in $NOTIFY_SOCKET and says "READY=1"
// there once clients may connect, so that whatever the manager orders after
// the server starts only then.
#pragma once

namespace drapen {

// Sends READY=1 when $NOTIFY_SOCKET is set, and unsets it, so that nothing
// the server runs inherits it. Without a manager that listens the server is
// still a server: a failure is a log line, never an end.
void notify_ready();

}  // namespace drapen
