#pragma once
// One result type for everything that can fail on I/O: what kind of failure
// it was, and a message that carries its cause (the path or address, and the
// system's own reason).

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace base {

enum class ErrorKind {
    None,      // no error
    Usage,     // the caller asked for something that cannot be done as asked
    Io,        // a local file, folder or device
    Link,      // the phone could not be reached, or stopped answering
    Protocol,  // the phone answered something that is not an answer
    Refused,   // the phone answered, and said no
    Store,     // the results store
};

class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(ErrorKind kind, std::string message) : mKind(kind), mMessage(std::move(message)) {}

    static Status ok() { return {}; }
    // "what: the system's reason" for an errno value.
    static Status fromErrno(ErrorKind kind, const std::string& what, int err) {
        return {kind, what + ": " + std::strerror(err)};
    }
    // The same for errno as it stands now.
    static Status lastErrno(ErrorKind kind, const std::string& what) {
        return fromErrno(kind, what, errno);
    }

    bool isOk() const { return mKind == ErrorKind::None; }
    explicit operator bool() const { return isOk(); }
    ErrorKind kind() const { return mKind; }
    const std::string& message() const { return mMessage; }

  private:
    ErrorKind mKind = ErrorKind::None;
    std::string mMessage;
};

}  // namespace base
