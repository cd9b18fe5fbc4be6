// NV item 114 through the OEM remote API: read into the static field
// "m_nv114" of TestNativeInterface, write one index of it.
#include <oem_rapi.h>

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "probes/probes.h"

namespace Kolvane {

namespace {

constexpr int kReadNv114 = 7;
constexpr int kWriteNv114 = 11;
constexpr std::size_t kReplyArea = 101;  // at most 100 bytes of text, so a zero still ends it
constexpr int kDataBytes = 100;

struct nv_data {
    unsigned char index;
    unsigned char len;
    unsigned char data[kDataBytes];
};
static_assert(sizeof(nv_data) == 102, "the record is sent as its bytes");

}  // namespace

jboolean readNv114(JNIEnv* env, jobject) {
    int replyLength = 0;
    unsigned char reply[kReplyArea] = {};
    KLOGE("readNv114 enter");
    KLOGE("readNv114: reading NV item 114");
    qelvor_oem_rapi_streaming_function(kReadNv114, 0, 0, 0, nullptr, &replyLength, reply);
    KLOGE("readNv114 reply = %.100s", reinterpret_cast<const char*>(reply));
    KLOGE("readNv114 reply length = %d", replyLength);

    const LocalRef<jclass> clazz = nativeClass(env, "readNv114");
    if (!clazz) return JNI_TRUE;
    jfieldID field =
        staticField(env, clazz.get(), "readNv114", "m_nv114", "Ljava/lang/String;", "String");
    if (field == nullptr) return JNI_TRUE;
    // Zero bytes and bytes from 0x80 up within the reply become blanks.
    if (static_cast<unsigned>(replyLength) <= kDataBytes) {
        for (int i = 0; i < replyLength; ++i) {
            if (static_cast<signed char>(reply[i]) <= 0) reply[i] = ' ';
        }
    }
    LocalRef<jstring> text(env, javaText(env, reinterpret_cast<const char*>(reply), kDataBytes));
    if (text) env->SetStaticObjectField(clazz.get(), field, text.get());
    KLOGE("readNv114 exit");
    return JNI_TRUE;
}

jboolean writeNv114(JNIEnv* env, jobject, jstring data, jint index, jint length) {
    KLOGE("writeNv114 enter");
    KLOGE("writeNv114 index = %d length = %d", index, length);
    // The record holds 100 data bytes: a longer length cannot be sent.
    if (index < 0 || length < 0 || length > kDataBytes || data == nullptr) return JNI_FALSE;

    const char* chars = env->GetStringUTFChars(data, nullptr);
    if (chars == nullptr) {
        clearJavaException(env, "writeNv114");
        return JNI_FALSE;
    }
    nv_data record;
    std::memset(&record, 0, sizeof record);
    record.index = static_cast<unsigned char>(index & 0xFF);
    record.len = static_cast<unsigned char>(length & 0xFF);
    // Only the string's own bytes: a length past its end leaves zeros.
    std::memcpy(record.data, chars, std::min<std::size_t>(length, std::strlen(chars)));
    KLOGE("writeNv114 string = %s", chars);
    KLOGE("writeNv114 data = %.100s", reinterpret_cast<const char*>(record.data));
    KLOGE("writeNv114 index = %d", index);
    KLOGE("writeNv114 length = %d", length);

    int replyLength = 0;
    unsigned char result = 0;
    qelvor_oem_rapi_streaming_function(kWriteNv114, 0, 0, length + 2,
                                       reinterpret_cast<unsigned char*>(&record), &replyLength,
                                       &result);
    KLOGE("writeNv114 result = %d", result);
    KLOGE("writeNv114 reply length = %d", replyLength);
    env->ReleaseStringUTFChars(data, chars);
    return result == 1 ? JNI_TRUE : JNI_FALSE;
}

}  // namespace Kolvane
