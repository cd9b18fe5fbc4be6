#pragma once

#include <jni.h>

namespace Kolvane {

// Owns one local reference and deletes it when it goes out of scope, so a Java
// thread that calls an operation in a loop does not fill its local frame.
template <typename T>
class LocalRef {
  public:
    LocalRef(JNIEnv* env, T ref) : mEnv(env), mRef(ref) {}
    ~LocalRef() {
        if (mRef != nullptr) mEnv->DeleteLocalRef(mRef);
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;

    T get() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }

  private:
    JNIEnv* mEnv;
    T mRef;
};

// Clears a pending Java exception and says so in one line; true when there was one.
// Checked after every JNI call that can throw, so no later call runs with one pending.
bool clearJavaException(JNIEnv* env, const char* where);

}  // namespace Kolvane
