// In-memory stand-ins for the shared-memory segments the server makes for
// surfaces, reached through the linker (--wrap=shmget, shmat, shmctl and
// shmdt). Each segment is a heap block, so the sanitizer reports a server
// that draws from a segment after letting it go; the kernel's segments
// cost each surface a handful of system calls and page faults.
//
// A segment lives until it is marked for removal and no longer attached,
// as the kernel's does. Each one the server attaches is drawn at once,
// different in every pixel and every segment, top byte included, as a
// client would draw it before its first commit.
#pragma once

namespace drapen::fuzz {

// Faults if a segment is left from the last input.
void reset_segments();

// Segments made and not yet gone.
[[nodiscard]] int segments_alive();

}  // namespace drapen::fuzz
