// One native operation per Java method of the peer.
#include <algorithm>
#include <cstring>

#include "bridge/peer_call.h"
#include "common/jni_refs.h"

// Carries native calls over to the Java peer. The macros turn the rows of operations.inc into
// methods that pass a stored method ID to a call helper picked by argument count, and the methods
// written out below do the same for longer lists, texts and byte arrays. Operations that bring
// back an array or a string run a lambda inside withPeer, which supplies the environment and the
// peer object and detaches a thread it attached. Their results are new[] buffers that pass to the
// caller.
#define OP_ENTRY(op, logged) \
    if (logged) KLOGE("kolvane: " #op " called")

// op names the C++ method and slot the suffix of its method ID. They are passed apart because the
// two can differ, as openPhoneFile and SystemManager_OpenPhoneFile do below.
#define OP_INT0(op, slot, logged)                   \
    int SystemManager::op() {                       \
        OP_ENTRY(op, logged);                       \
        return callIntMethod(SystemManager_##slot); \
    }
#define OP_INT1(op, slot, logged)                            \
    int SystemManager::op(int a) {                           \
        OP_ENTRY(op, logged);                                \
        return callIntSetIntMethod(SystemManager_##slot, a); \
    }
#define OP_INT2(op, slot, logged)                                  \
    int SystemManager::op(int a, int b) {                          \
        OP_ENTRY(op, logged);                                      \
        return callIntSetIntIntMethod(SystemManager_##slot, a, b); \
    }
#include "bridge/operations.inc"
#undef OP_INT0
#undef OP_INT1
#undef OP_INT2

int SystemManager::SetLoopTest(int a, int b, int c) {
    return callIntSetIntIntIntMethod(SystemManager_SetLoopTest, a, b, c);
}

int SystemManager::SetCameraParameters(int a, int b, int c, int d) {
    return callIntSetInt4Method(SystemManager_SetCameraParameters, a, b, c, d);
}

int SystemManager::SetAudioLoop(int a, int b, int c, int d, int e) {
    return callIntSetInt5Method(SystemManager_SetAudioLoop, a, b, c, d, e);
}

int SystemManager::SetMicInType(int a, const char* text) {
    return callIntSetIntStringMethod(SystemManager_SetMicInType, a, text);
}

int SystemManager::openPhoneFile(int a, const char* path) {
    return callIntSetIntStringMethod(SystemManager_OpenPhoneFile, a, path);
}

int SystemManager::deleteFileInPhone(const char* path) {
    return callIntSetStringMethod(SystemManager_DeleteFileInPhone, path);
}

int SystemManager::readFileDataFromPhone(int a, unsigned char* out) {
    return callIntSetIntByteArrayMethod(SystemManager_ReadFileDataFromPhone, a, out);
}

int SystemManager::writeFileToPhone(int a, int count, const unsigned char* data) {
    return callIntSetInt2ByteArrayMethod(SystemManager_WriteFileToPhone, a, count, data);
}

// The four text operations: like callIntSetStringMethod, without its trace lines.
int SystemManager::ConnectWifiAP(const char* ssid) {
    return callWithText(SystemManager_ConnectWifiAP, "ConnectWifiAP", nullptr, nullptr, ssid, true);
}

int SystemManager::SearchTargetMac(const char* mac) {
    return callWithText(SystemManager_SearchTargetMac, "SearchTargetMac", nullptr, nullptr, mac,
                        false);
}

int SystemManager::DisplayAppointPattern(const char* pattern) {
    return callWithText(SystemManager_DisplayAppointPattern, "DisplayAppointPattern", nullptr,
                        nullptr, pattern, false);
}

int SystemManager::PlayMusic(const char* path) {
    KLOGE("kolvane: PlayMusic called");
    return callWithText(SystemManager_PlayMusic, "PlayMusic", nullptr, nullptr, path, false);
}

// Returns eight bytes on every path, so a missing method, a missing peer, an exception or a null
// array all look like eight zeros. The caller owns the buffer and frees it with delete[].
unsigned char* SystemManager::GetPressKeyValue() {
    constexpr jsize kKeys = 8;
    auto* keys = new unsigned char[kKeys]();
    withPeer(SystemManager_GetPressKeyValue, nullptr, [&](JNIEnv* env, jobject obj) {
        // The reference lives inside the lambda, so it is deleted before withPeer can detach the
        // thread.
        Kolvane::LocalRef<jintArray> array(env, static_cast<jintArray>(env->CallObjectMethod(
                                                    obj, SystemManager_GetPressKeyValue)));
        if (Kolvane::clearJavaException(env, "GetPressKeyValue")) return Step::Done;
        if (!array) {
            KLOGE("------>>> mKeyValue is null");
            return Step::Done;
        }
        // A shorter array gives only the keys it has; the rest stay 0.
        const jsize n = std::min(env->GetArrayLength(array.get()), kKeys);
        jint values[kKeys] = {};
        // With n capped at 8, the copy stays within both the Java array and values.
        env->GetIntArrayRegion(array.get(), 0, n, values);
        if (Kolvane::clearJavaException(env, "GetPressKeyValue")) return Step::Done;
        // Only the low 8 bits of each int survive: 0x141 becomes 0x41 and -1 becomes 255.
        for (jsize i = 0; i < n; ++i) keys[i] = static_cast<unsigned char>(values[i] & 0xFF);
        return Step::Done;
    });
    return keys;
}

// Returns a new[] copy for the caller to delete[], or nullptr when no string was obtained. An
// empty Java string is not a failure: it gives a one-byte buffer holding just the terminator.
char* SystemManager::callForText(jmethodID method, const char* who) {
    char* text = nullptr;
    withPeer(method, nullptr, [&](JNIEnv* env, jobject obj) {
        Kolvane::LocalRef<jstring> str(env,
                                       static_cast<jstring>(env->CallObjectMethod(obj, method)));
        // The exception test comes first so that it also runs, and clears, when str is null.
        if (Kolvane::clearJavaException(env, who) || !str) return Step::Done;
        const char* chars = env->GetStringUTFChars(str.get(), nullptr);
        // Null here means the VM could not supply the characters and may have thrown, so the
        // exception is cleared before withPeer makes further JNI calls.
        if (chars == nullptr) {
            Kolvane::clearJavaException(env, who);
            return Step::Done;
        }
        const std::size_t len = std::strlen(chars);
        text = new char[len + 1];
        // The terminator is copied too, so "on" takes 3 bytes. The copy must precede the release,
        // after which chars is no longer valid.
        std::memcpy(text, chars, len + 1);
        env->ReleaseStringUTFChars(str.get(), chars);
        return Step::Done;
    });
    return text;
}

char* SystemManager::GetSearchBTMac() {
    return callForText(SystemManager_GetSearchBTMac, "GetSearchBTMac");
}

char* SystemManager::GetNFCState() {
    return callForText(SystemManager_GetNFCState, "GetNFCState");
}
