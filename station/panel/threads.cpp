#include "station/panel/threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace station {

namespace {

// The turn asked for, the kernel's least: a thread woken with a short turn
// is run ahead of those on the default one (about 3 ms).
constexpr uint64_t kPromptTurnNs = 100000;
// A run mostly waits on its phone: at nice 5 it still gets about a third of
// a nice-0 thread's share.
constexpr int kRunNiceness = 5;

// The kernel's own layout: no C library of this era declares it.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;
    uint64_t deadline;
    uint64_t period;
};

int niceness() {
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return errno == 0 ? now : 0;
}

// The thread at niceness nice and, under the normal policy, on the short
// turn; a policy set from outside, or a kernel that refuses, keeps its turn.
void runAt(int nice) {
    if (sched_getscheduler(0) == SCHED_OTHER) {
        SchedAttr attr{};
        attr.size = sizeof attr;
        attr.policy = SCHED_OTHER;
        attr.nice = nice;
        attr.runtime = kPromptTurnNs;
        if (syscall(SYS_sched_setattr, 0, &attr, 0u) == 0) return;
    }
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

}  // namespace

void wakePromptly() {
    runAt(niceness());
}

void yieldToThePanel() {
    runAt(std::min(19, niceness() + kRunNiceness));
}

}  // namespace station
