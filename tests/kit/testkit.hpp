// The whole end-to-end test kit: the server fixture on virtual devices and
// the process launcher (server.hpp), the raw protocol peer, shared pixels and
// segments (client.hpp), message builders (bytes.hpp), descriptors (fd.hpp),
// expected screens (picture.hpp), the steps most tests take (e2e.hpp), the
// connection checker (session_check.hpp), figures of long runs
// (figures.hpp) and drapen-window on an X desktop (desktop.hpp).
#pragma once

#include "bytes.hpp"
#include "client.hpp"
#include "desktop.hpp"
#include "e2e.hpp"
#include "fd.hpp"
#include "figures.hpp"
#include "picture.hpp"
#include "server.hpp"
#include "session_check.hpp"
