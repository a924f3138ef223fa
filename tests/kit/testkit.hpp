// The whole end-to-end test kit: the server fixture on virtual devices
// (server.hpp), the raw protocol peer and segment helpers (client.hpp) and
// the PNG writer (png.hpp).
#pragma once

#include "client.hpp"
#include "png.hpp"
#include "server.hpp"
