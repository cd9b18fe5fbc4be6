// Binding of the Java peer's methods into the SystemManager_ slots, once at load.
#include "bridge/SystemManager.h"
#include "common/jni_refs.h"
#include "common/log.h"
#include "common/vm.h"

#define PEER_METHOD(slot, name, sig, msg) jmethodID SystemManager_##slot = nullptr;
#include "bridge/peer_methods.inc"
#undef PEER_METHOD

namespace {

struct PeerMethod {
    const char* name;
    const char* signature;
    jmethodID* slot;
    const char* slotName;
    const char* failure;  // null: "Can't find " + slotName
};

const PeerMethod kPeerMethods[] = {
#define PEER_METHOD(slot, name, sig, msg) \
    {name, sig, &SystemManager_##slot, "SystemManager_" #slot, msg},
#include "bridge/peer_methods.inc"
#undef PEER_METHOD
};

}  // namespace

int SystemManager::init(JNIEnv* env) {
    KLOGE("SystemManager::init enter");
    Kolvane::LocalRef<jclass> clazz(env, env->FindClass(Kolvane::kPeerClass));
    if (!clazz) {
        Kolvane::clearJavaException(env, nullptr);
        KLOGE("Can't find %s", Kolvane::kPeerClass);
        return -2;
    }
    bool first = true;
    for (const PeerMethod& m : kPeerMethods) {
        // Stored at once, found or not: a slot that stays null disables its operation.
        *m.slot = env->GetMethodID(clazz.get(), m.name, m.signature);
        if (*m.slot == nullptr) {
            Kolvane::clearJavaException(env, nullptr);
            if (m.failure != nullptr) {
                KLOGE("%s", m.failure);
            } else {
                KLOGE("Can't find %s", m.slotName);
            }
            return first ? -3 : -1;
        }
        first = false;
    }
    return 0;
}
