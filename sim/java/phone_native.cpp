// The simulated phone's own native: when the PC's connection goes, the file
// it had open is abandoned on the Java side before the next client is served.
#include <jni.h>

#include "base/fd.h"
#include "sim/diag/diag_sim.h"

namespace {

JavaVM* gVm = nullptr;
jobject gPeer = nullptr;
jmethodID gAbandon = nullptr;

// On the dispatcher thread, which is not attached between commands.
void clientGone() {
    JNIEnv* env = nullptr;
    bool attached = false;
    if (gVm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) == JNI_EDETACHED) {
        if (gVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
        attached = true;
    }
    env->CallVoidMethod(gPeer, gAbandon);
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
    }
    if (attached) gVm->DetachCurrentThread();
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_com_qelvor_kolvane2_PhoneMain_watchClients(JNIEnv* env,
                                                                                  jclass,
                                                                                  jobject peer) {
    env->GetJavaVM(&gVm);
    jclass clazz = env->GetObjectClass(peer);
    gAbandon = env->GetMethodID(clazz, "abandonFiles", "()V");
    env->DeleteLocalRef(clazz);
    if (gAbandon == nullptr) return;  // NoSuchMethodError is pending for the caller
    gPeer = env->NewGlobalRef(peer);
    diagsim_on_client_gone(clientGone);
}

// ---- files beneath the sandbox ----
//
// A path from the PC is resolved beneath the sandbox's own descriptor with no
// symbolic link followed in any component, so nothing swapped in between a
// check and the open can lead outside it. Only regular files are opened (a
// FIFO or a device never makes the phone wait: the open is non-blocking), and
// a file with another hard link is never written.

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct Chars {
    JNIEnv* env;
    jstring s;
    const char* p;
    Chars(JNIEnv* e, jstring str)
        : env(e), s(str), p(str ? e->GetStringUTFChars(str, nullptr) : nullptr) {}
    ~Chars() {
        if (p != nullptr) env->ReleaseStringUTFChars(s, p);
    }
};

// The components of a relative path; false for an empty, absolute or ".." one.
bool components(const std::string& rel, std::vector<std::string>& out) {
    if (rel.empty() || rel[0] == '/') return false;
    std::size_t at = 0;
    while (at <= rel.size()) {
        const std::size_t slash = rel.find('/', at);
        const std::string part =
            rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..") return false;
        if (!part.empty() && part != ".") out.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    return !out.empty();
}

// rel opened beneath root: openat2 where the kernel has it, else one
// component at a time, each with O_NOFOLLOW.
int openBeneath(const char* root, const std::string& rel, int flags, mode_t mode) {
    std::vector<std::string> parts;
    if (!components(rel, parts)) return -1;
    base::Fd at(open(root, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) return -1;
    open_how how{};
    how.flags = static_cast<__u64>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, at.get(), rel.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS) return fd;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        at.reset(openat(at.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at) return -1;
    }
    return openat(at.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The folder a relative path's file is in, opened beneath root (root itself
// for a bare name), and the file's name in it; -1 when the path may not be used.
int folderBeneath(const char* root, const std::string& rel, std::string& name) {
    std::vector<std::string> parts;
    if (!components(rel, parts)) return -1;
    name = parts.back();
    std::string parent;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (i ? "/" : "") + parts[i];
    return parent.empty() ? open(root, O_PATH | O_DIRECTORY | O_CLOEXEC)
                          : openBeneath(root, parent, O_PATH | O_DIRECTORY, 0);
}

}  // namespace

// mode 0 read, 1 write (emptied), 2 append; the descriptor, or -1. The file
// is opened in its folder's descriptor, which folder[0] receives for a write:
// a file that ends unfinished is renamed there, whatever became of the path.
extern "C" JNIEXPORT jint JNICALL Java_com_qelvor_kolvane2_SandboxIo_open(JNIEnv* env, jclass,
                                                                          jstring root, jstring rel,
                                                                          jint mode,
                                                                          jintArray folder) {
    Chars r(env, root), p(env, rel);
    if (r.p == nullptr || p.p == nullptr) return -1;
    std::string name;
    base::Fd dir(folderBeneath(r.p, p.p, name));
    if (!dir) return -1;
    const int flags = mode == 0 ? O_RDONLY | O_NONBLOCK : O_WRONLY | O_CREAT | O_NONBLOCK;
    base::Fd fd(openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return -1;
    struct stat st;
    // Not emptied before these checks: a hard link's other name keeps its bytes.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (mode != 0 && st.st_nlink != 1)) {
        return -1;
    }
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if ((mode == 1 && ftruncate(fd.get(), 0) != 0) ||
        (mode == 2 && lseek(fd.get(), 0, SEEK_END) < 0)) {
        return -1;
    }
    if (mode != 0 && folder != nullptr && env->GetArrayLength(folder) > 0) {
        const jint held = dir.get();
        env->SetIntArrayRegion(folder, 0, 1, &held);
        dir.release();
    }
    return fd.release();  // the Java side owns them now, and closes them
}

// name in folder renamed NAME.unfinished, in that folder only. When fd is an
// open file, only that file: whatever took its name meanwhile stays as it is.
extern "C" JNIEXPORT jboolean JNICALL Java_com_qelvor_kolvane2_SandboxIo_markUnfinished(
    JNIEnv* env, jclass, jint folder, jstring name, jint fd) {
    Chars n(env, name);
    if (n.p == nullptr) return JNI_FALSE;
    struct stat named, open;
    if (fstatat(folder, n.p, &named, AT_SYMLINK_NOFOLLOW) != 0) return JNI_FALSE;
    if (fd >= 0 &&
        (fstat(fd, &open) != 0 || open.st_dev != named.st_dev || open.st_ino != named.st_ino)) {
        return JNI_FALSE;
    }
    const std::string unfinished = std::string(n.p) + ".unfinished";
    return renameat(folder, n.p, folder, unfinished.c_str()) == 0 ? JNI_TRUE : JNI_FALSE;
}

extern "C" JNIEXPORT jint JNICALL Java_com_qelvor_kolvane2_SandboxIo_read(JNIEnv* env, jclass,
                                                                          jint fd, jbyteArray b,
                                                                          jint off, jint len) {
    std::vector<jbyte> buf(static_cast<std::size_t>(len > 0 ? len : 0));
    ssize_t n;
    do {
        n = read(fd, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n > 0) env->SetByteArrayRegion(b, off, static_cast<jsize>(n), buf.data());
    return n == 0 && len > 0 ? -1 : static_cast<jint>(n < 0 ? -2 : n);
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_qelvor_kolvane2_SandboxIo_write(JNIEnv* env, jclass,
                                                                               jint fd,
                                                                               jbyteArray b,
                                                                               jint off, jint len) {
    std::vector<jbyte> buf(static_cast<std::size_t>(len > 0 ? len : 0));
    env->GetByteArrayRegion(b, off, len, buf.data());
    std::size_t done = 0;
    while (done < buf.size()) {
        const ssize_t n = write(fd, buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return JNI_FALSE;
        done += static_cast<std::size_t>(n);
    }
    return JNI_TRUE;
}

extern "C" JNIEXPORT jlong JNICALL Java_com_qelvor_kolvane2_SandboxIo_size(JNIEnv*, jclass,
                                                                           jint fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<jlong>(st.st_size) : -1;
}

extern "C" JNIEXPORT jboolean JNICALL Java_com_qelvor_kolvane2_SandboxIo_close(JNIEnv*, jclass,
                                                                               jint fd) {
    return close(fd) == 0 ? JNI_TRUE : JNI_FALSE;
}

// A regular file beneath root removed; its folders found with no link followed.
extern "C" JNIEXPORT jboolean JNICALL Java_com_qelvor_kolvane2_SandboxIo_remove(JNIEnv* env, jclass,
                                                                                jstring root,
                                                                                jstring rel) {
    Chars r(env, root), p(env, rel);
    if (r.p == nullptr || p.p == nullptr) return JNI_FALSE;
    std::string path = p.p;
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const base::Fd dir(slash == std::string::npos
                           ? open(r.p, O_PATH | O_DIRECTORY | O_CLOEXEC)
                           : openBeneath(r.p, path.substr(0, slash), O_PATH | O_DIRECTORY, 0));
    if (!dir || name.empty() || name == "." || name == "..") return JNI_FALSE;
    struct stat st;
    const bool regular =
        fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    const bool removed = regular && unlinkat(dir.get(), name.c_str(), 0) == 0;
    return removed ? JNI_TRUE : JNI_FALSE;
}

// ---- the faults beneath the probes (Defects.java) ----
//
// The simulated drivers, kernel files, lights module and NV item are the
// libraries the library itself loads, so a fault set here is one the probes meet.

#include <climits>
#include <cstdint>
#include <cstring>

#include "sim/devices/devices_sim.h"
#include "sim/fixture/state.h"
#include "sim/hardware/lights_sim.h"
#include "sim/oemrapi/qvrpc_sim.h"

extern "C" JNIEXPORT void JNICALL Java_com_qelvor_kolvane2_Defects_remove(JNIEnv* env, jclass,
                                                                          jstring path) {
    const Chars p(env, path);
    if (p.p != nullptr) simdev_remove(p.p);
}

extern "C" JNIEXPORT void JNICALL Java_com_qelvor_kolvane2_Defects_failOpens(JNIEnv* env, jclass,
                                                                             jstring path) {
    const Chars p(env, path);
    if (p.p != nullptr) simdev_fail_next_opens(p.p, INT_MAX);
}

extern "C" JNIEXPORT void JNICALL Java_com_qelvor_kolvane2_Defects_reject(JNIEnv* env, jclass,
                                                                          jstring path,
                                                                          jlong request) {
    const Chars p(env, path);
    if (p.p != nullptr) simdev_reject(p.p, static_cast<unsigned long>(request), 1);
}

extern "C" JNIEXPORT void JNICALL Java_com_qelvor_kolvane2_Defects_reply16(JNIEnv* env, jclass,
                                                                           jstring path,
                                                                           jlong request,
                                                                           jintArray words) {
    const Chars p(env, path);
    const jsize n = env->GetArrayLength(words);
    std::vector<jint> values(static_cast<std::size_t>(n));
    env->GetIntArrayRegion(words, 0, n, values.data());
    // Little-endian 16-bit words, as the driver fills its sample.
    std::vector<uint8_t> bytes;
    for (jint v : values) {
        bytes.push_back(static_cast<uint8_t>(v & 0xFF));
        bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    if (p.p != nullptr) {
        simdev_set_reply(p.p, static_cast<unsigned long>(request), bytes.data(), bytes.size());
    }
}

extern "C" JNIEXPORT void JNICALL Java_com_qelvor_kolvane2_Defects_file(JNIEnv* env, jclass,
                                                                        jstring path,
                                                                        jstring content) {
    const Chars p(env, path);
    const Chars c(env, content);
    if (p.p != nullptr && c.p != nullptr) simdev_add_file(p.p, c.p, std::strlen(c.p));
}

extern "C" JNIEXPORT void JNICALL Java_com_qelvor_kolvane2_Defects_noLight(JNIEnv* env, jclass,
                                                                           jstring name) {
    const Chars n(env, name);
    if (n.p != nullptr) lightsim_set_light_present(n.p, 0);
}

extern "C" JNIEXPORT void JNICALL Java_com_qelvor_kolvane2_Defects_blankNv(JNIEnv*, jclass) {
    const uint8_t none = 0;
    qvrpcsim_set_nv114(&none, 0);
}

// What the fixtures of the phone's position measure (sim/fixture/state.h):
// at path, or where its diag address puts it when path is null. Null, or why
// it could not be written.
extern "C" JNIEXPORT jstring JNICALL Java_com_qelvor_kolvane2_PhoneMain_publishFixture(
    JNIEnv* env, jclass, jstring path, jlong draw, jlong charge, jlong tx) {
    std::string where;
    if (path != nullptr) {
        const Chars p(env, path);
        if (p.p == nullptr) return nullptr;  // an exception is pending
        where = p.p;
    } else {
        char served[4096];
        if (diagsim_where(served, sizeof served) <= 0)
            return env->NewStringUTF("the diag service does not say where it serves");
        where = fixturesim::defaultStatePath(served);
    }
    const std::string why =
        fixturesim::writeState(where, {{fixturesim::kCurrentDraw, static_cast<long>(draw)},
                                       {fixturesim::kChargeCurrent, static_cast<long>(charge)},
                                       {fixturesim::kTxPower, static_cast<long>(tx)}});
    return why.empty() ? nullptr : env->NewStringUTF(why.c_str());
}
