// Surfaces: created, checked, committed and destroyed (surface.cpp).
#pragma once

#include "connection.hpp"

namespace drapen::client {

// Detaches the pixels and frees the record; nothing is sent.
void release_surface(Surface* s);

}  // namespace drapen::client
