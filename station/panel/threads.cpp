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

void ask(int nice, uint64_t turnNs) {
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.nice = nice;
    attr.runtime = turnNs;
    // Refused (an older kernel, a policy set from outside): the thread runs as it was.
    if (syscall(SYS_sched_setattr, 0, &attr, 0u) != 0)
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

}  // namespace

void wakePromptly() {
    if (sched_getscheduler(0) == SCHED_OTHER) ask(niceness(), kPromptTurnNs);
}

void yieldToThePanel() {
    const int nice = std::min(19, niceness() + kRunNiceness);
    if (sched_getscheduler(0) == SCHED_OTHER)
        ask(nice, kPromptTurnNs);
    else
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

}  // namespace station
