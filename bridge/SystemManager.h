#pragma once

#include <jni.h>

#include <mutex>

// The method-ID slots of the Java peer, bound once at load by SystemManager::init.
#define PEER_METHOD(slot, name, sig, msg) extern jmethodID SystemManager_##slot;
#include "bridge/peer_methods.inc"
#undef PEER_METHOD

// The native side of the Java peer "com/qelvor/kolvane2/SystemManager". One
// instance, Kolvane::gSystemManager; the diag handlers call its operations on
// the diag service's thread, which every call attaches and detaches again.
class SystemManager {
  public:
    SystemManager() noexcept = default;
    ~SystemManager();
    SystemManager(const SystemManager&) = delete;
    SystemManager& operator=(const SystemManager&) = delete;

    // Binds the 94 slots: 0, -2 (no class), -3 (first method missing), -1 (a later one).
    static int init(JNIEnv* env);

    // Binds the Java peer object (a global reference), replacing and deleting the old one.
    void setJavaObject(jobject obj);
    // An environment for the calling thread; attached is true when this call attached it.
    JNIEnv* getJniEnv(bool& attached);

    // The call routines, one per shape of Java method.
    int callIntMethod(jmethodID method);
    float callFloatMethod(jmethodID method);
    void callVoidMethod(jmethodID method);
    void callVoidSetBoolMethod(jmethodID method, unsigned char b);
    void callVoidSetIntMethod(jmethodID method, int a);
    int callIntSetIntMethod(jmethodID method, int a);
    int callIntSetIntIntMethod(jmethodID method, int a, int b);
    int callIntSetIntIntIntMethod(jmethodID method, int a, int b, int c);
    int callIntSetInt4Method(jmethodID method, int a, int b, int c, int d);
    int callIntSetInt5Method(jmethodID method, int a, int b, int c, int d, int e);
    int callIntSetIntStringMethod(jmethodID method, int a, const char* text);
    int callIntSetStringMethod(jmethodID method, const char* text);
    int callIntSetInt2ByteArrayMethod(jmethodID method, int a, int n, const unsigned char* data);
    int callIntSetIntByteArrayMethod(jmethodID method, int a, unsigned char* out);

    // The operations: one per Java method, same name (see operations.inc).
#define OP_INT0(op, slot, logged) int op();
#define OP_INT1(op, slot, logged) int op(int a);
#define OP_INT2(op, slot, logged) int op(int a, int b);
#include "bridge/operations.inc"
#undef OP_INT0
#undef OP_INT1
#undef OP_INT2
    int SetLoopTest(int a, int b, int c);
    int SetCameraParameters(int a, int b, int c, int d);
    int SetAudioLoop(int a, int b, int c, int d, int e);
    int SetMicInType(int a, const char* text);
    int openPhoneFile(int a, const char* path);
    int deleteFileInPhone(const char* path);
    // Java fills up to protocol::files::kChunkMax bytes of out; returns Java's count unchanged.
    int readFileDataFromPhone(int a, unsigned char* out);
    int writeFileToPhone(int a, int count, const unsigned char* data);
    int ConnectWifiAP(const char* ssid);
    int SearchTargetMac(const char* mac);
    int DisplayAppointPattern(const char* pattern);
    int PlayMusic(const char* path);
    // Buffers the caller owns and releases with delete[].
    unsigned char* GetPressKeyValue();  // always 8 bytes
    char* GetSearchBTMac();             // null when Java gave no text
    char* GetNFCState();                // null when Java gave no text
    char* GetSensorType();              // 30 bytes, null when /dev/proximity cannot be opened

  private:
    enum class Step { Done, AllocFailed };

    // The skeleton every Java call shares: no object or no method means no VM
    // use at all (false); otherwise fn(env, obj) runs with an environment and a
    // local reference to the bound object, and the thread is detached again if
    // this call attached it. trace names the routine for its trace lines.
    template <typename Fn>
    bool withPeer(jmethodID method, const char* trace, Fn&& fn);

    // A local reference to the bound object for one call, or null. The global
    // reference is only touched under mLock, so a second initMMIInterface
    // cannot delete it while a command on the diag thread is using it.
    jobject acquireObject(JNIEnv* env);
    bool hasObject();

    int callWithText(jmethodID method, const char* who, const char* trace, const jint* intArg,
                     const char* text, bool logSsid);
    char* callForText(jmethodID method, const char* who);

    std::mutex mLock;
    jobject mObject = nullptr;
};

namespace Kolvane {
// The single bridge instance (defined beside the library's other globals);
// its Java object is bound by initMMIInterface.
extern SystemManager gSystemManager;
}  // namespace Kolvane
