#pragma once
// A JavaVM and JNIEnv of our own, for what a real VM will not do on demand:
// failing GetEnv or AttachCurrentThread, missing classes and methods, null
// strings and arrays, exceptions. It records what the library asked of it.

#include <jni.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fakejni {

// One Java call the library made on a peer object.
struct Call {
    std::string method;
    std::string signature;
    int object;                     // id of the receiving peer object
    std::vector<std::string> args;  // ints in decimal, texts quoted, arrays as [n]
    std::vector<jbyte> bytes;       // the contents of a byte array argument
};

class FakeJvm {
  public:
    FakeJvm();
    ~FakeJvm();
    FakeJvm(const FakeJvm&) = delete;
    FakeJvm& operator=(const FakeJvm&) = delete;

    JavaVM* vm() { return &mVm; }
    JNIEnv* env() { return &mEnv; }

    // ---- scripting ----
    // GetEnv's answer; unset: JNI_OK on an attached thread, JNI_EDETACHED elsewhere.
    std::optional<jint> getEnvStatus;
    jint attachResult = JNI_OK;
    std::set<std::string> missingClasses;
    std::set<std::string> missingMethods;           // by Java name
    std::map<std::string, std::string> signatures;  // Java name -> the only signature it has
    jint registerResult = 0;
    bool failNewStringUTF = false;
    bool failNewByteArray = false;
    bool failGetByteArrayElements = false;
    std::map<std::string, jint> intResults;  // per Java method; 0 when unset
    std::map<std::string, std::optional<std::string>> textResults;
    std::optional<std::vector<jint>> keyResult;  // GetPressKeyValue's array; null when unset
    std::vector<jbyte> readFill;                 // what readFileDataFromPhone writes
    std::set<std::string> throwing;              // these methods throw
    std::set<std::string> missingFields;         // static fields not found, by name

    // Static fields set by natives: ints by name, and strings by name.
    std::map<std::string, jint> staticInts() const;
    std::map<std::string, std::string> staticTexts() const;
    // The text of a Java string the library made, or "<null>".
    std::string textOf(jobject s) const;

    // A peer object, held as a local reference of the test.
    jobject newPeer();
    // Marks the calling thread as a Java thread (already attached).
    void attachThisThread();
    void detachThisThread();

    // ---- records ----
    std::vector<std::string> lookups() const;  // "name signature", GetMethodID order
    std::vector<Call> calls() const;
    std::vector<std::string> callNames() const;
    std::vector<JNINativeMethod> registered() const;
    std::string registeredOn() const;
    int getEnvCalls() const;
    int attachCalls() const;
    int detachCalls() const;
    int liveLocalRefs() const;
    int liveGlobalRefs() const;
    int deletedGlobalRefs() const;
    int exceptionsCleared() const;
    bool exceptionPending() const;
    // JNI misuse seen: a call with an exception pending, on a thread that is
    // not attached, or on a reference already deleted. Empty when all was well.
    std::vector<std::string> violations() const;
    void clearRecords();

    struct Ref;
    struct Method;
    // Used by the function tables.
    struct Impl;

  private:
    JavaVM mVm;
    JNIEnv mEnv;
    JNIInvokeInterface_ mInvoke;
    JNINativeInterface_ mNative;
    friend struct Impl;

    mutable std::recursive_mutex mLock;
    std::set<std::string> mAttached;  // thread ids
    std::vector<Ref*> mRefs;          // every reference ever made, freed at the end
    std::vector<Method*> mMethods;
    std::vector<std::string> mLookups;
    std::vector<Call> mCalls;
    std::vector<JNINativeMethod> mRegistered;
    std::vector<std::string> mRegisteredStrings;
    std::string mRegisteredOn;
    std::vector<std::string> mViolations;
    int mGetEnv = 0;
    int mAttach = 0;
    int mDetach = 0;
    int mGlobalDeleted = 0;
    int mCleared = 0;
    bool mPending = false;
    int mNextObject = 1;
    std::map<std::string, jint> mStaticInts;
    std::map<std::string, std::string> mStaticTexts;
};

}  // namespace fakejni
