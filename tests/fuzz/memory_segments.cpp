// The in-memory segments; see memory_segments.hpp.
#include "memory_segments.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "session_fault.hpp"

namespace drapen::fuzz {
namespace {

// Serves the four System V shared-memory calls from heap blocks listed in a fixed table. A block
// is created by shmget, painted at each shmat, and freed once it is both marked removed and
// attached nowhere, whichever of shmctl and shmdt comes last. Unknown ids fail with EINVAL, while
// uses the table does not model go to fault. The table has no lock, so calls must not overlap.
struct Segment {
    int id = 0;  // 0: the entry is free
    bool removed = false;
    int attached = 0;
    size_t size = 0;
    unsigned char* memory = nullptr;
};

constexpr int SEGMENTS = 64;  // every surface, and one being made
std::array<Segment, SEGMENTS> segments;
int last_id = 0;
uint32_t drawn = 0;  // segments attached so far: each is drawn differently

// Testing id > 0 keeps an id of 0 from matching a free entry.
Segment* find(int id) {
    auto it = std::find_if(segments.begin(), segments.end(), [id](const Segment& s) { return id > 0 && s.id == id; });
    return it == segments.end() ? nullptr : &*it;
}

Segment* find_free() {
    auto it = std::find_if(segments.begin(), segments.end(), [](const Segment& s) { return s.id == 0; });
    return it == segments.end() ? nullptr : &*it;
}

void release_if_gone(Segment& s) {
    if (!s.removed || s.attached > 0) return;
    delete[] s.memory;
    s = Segment{};
}

// Successive attaches get different seeds; the first two words of the first are 0x9E3779B1 and
// 0x9E3379B5. A tail shorter than four bytes is left as it was.
void draw(unsigned char* px, size_t size) {
    uint32_t seed = ++drawn * 0x9E3779B1u;
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t v = seed ^ static_cast<uint32_t>(i) * 0x00010001u;
        std::memcpy(px + i, &v, 4);
    }
}

}  // namespace

// Only checks for leftovers: ids and the draw count run on from one input to the next.
void reset_segments() {
    if (segments_alive() != 0) fault("%d segments left from the last input", segments_alive());
}

int segments_alive() {
    return static_cast<int>(std::count_if(segments.begin(), segments.end(), [](const Segment& s) { return s.id != 0; }));
}

}  // namespace drapen::fuzz

extern "C" int __wrap_shmget(key_t key, size_t size, int flags) {
    using namespace drapen::fuzz;
    if (key != IPC_PRIVATE || !(flags & IPC_CREAT) || size == 0) fault("a segment asked for in another way (key %d)", key);
    Segment* s = find_free();
    if (s == nullptr) fault("more than %d segments at once", SEGMENTS);
    *s = Segment{++last_id, false, 0, size, new unsigned char[size]()};
    return s->id;
}

extern "C" void* __wrap_shmat(int id, const void* addr, int flags) {
    using namespace drapen::fuzz;
    Segment* s = find(id);
    if (s == nullptr || addr != nullptr || flags != 0) {
        errno = EINVAL;
        return reinterpret_cast<void*>(-1);
    }
    ++s->attached;
    // Attachments share one block, so attaching again repaints what earlier holders see.
    draw(s->memory, s->size);
    return s->memory;
}

extern "C" int __wrap_shmctl(int id, int cmd, shmid_ds* info) {
    using namespace drapen::fuzz;
    Segment* s = find(id);
    if (cmd != IPC_RMID || info != nullptr) fault("segment %d controlled in another way", id);
    if (s == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // With two attachments, the memory stays until the second shmdt.
    s->removed = true;
    release_if_gone(*s);
    return 0;
}

extern "C" int __wrap_shmdt(const void* addr) {
    using namespace drapen::fuzz;
    // A detach carries no id, so the entry is found by its address.
    auto it = std::find_if(segments.begin(), segments.end(),
                           [addr](const Segment& s) { return s.id != 0 && s.attached > 0 && s.memory == addr; });
    if (it == segments.end()) fault("a detach of memory that is not an attached segment");
    --it->attached;
    release_if_gone(*it);
    return 0;
}
