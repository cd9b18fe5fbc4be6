#pragma once
// The drivers and kernel files behind the phone's fixed paths, for tests and the
// simulated phone. Linked into a process (or preloaded), this library answers
// open, ioctl, close, access and fopen for those paths and passes every other
// path to the C library. A path starts missing until a test adds it.

#include <cstddef>
#include <cstdint>

extern "C" {

// Every fixed path missing again, all scripts and records cleared.
void simdev_reset(void);

// A device node that is present; its requests succeed and answer the driver's
// plausible defaults (a reading, a type text, a sensor name) until scripted.
void simdev_add_device(const char* path);
// A kernel text file that is present with this content.
void simdev_add_file(const char* path, const char* content, std::size_t length);
// A file that opens but whose read fails.
void simdev_add_unreadable_file(const char* path);
void simdev_remove(const char* path);

// The next n opens of the path fail (ENXIO), whether it is present or not.
void simdev_fail_next_opens(const char* path, int n);
// The request fails (-1, EINVAL) while reject is non-zero.
void simdev_reject(const char* path, unsigned long request, int reject);
// What the driver writes into the caller's buffer for a request.
void simdev_set_reply(const char* path, unsigned long request, const void* bytes,
                      std::size_t length);

// Records.
int simdev_open_attempts(const char* path);
int simdev_opens(const char* path);  // successful
int simdev_closes(const char* path);
int simdev_last_open_flags(const char* path);
int simdev_access_calls(const char* path);
// The 32-bit values the requests found at their argument, oldest first.
std::size_t simdev_sent(const char* path, unsigned long request, int32_t* values, std::size_t cap);

}  // extern "C"
