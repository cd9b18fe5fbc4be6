// Every diag handler on arbitrary requests: the first two bytes choose the
// command and what Java answers, the rest is the payload. The handler gets a
// buffer of exactly the request's length, so a read past it is a finding.
#include <android/log.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "diag/automation.h"
#include "protocol/files.h"
#include "sim/diag/diag_sim.h"
#include "testkit/diag_packet.h"
#include "testkit/fake_jni.h"

namespace {

fakejni::FakeJvm* gJvm = nullptr;

void dropLine(const struct __android_logger_data*, const char*) {}

void setUp() {
    // Formatting still runs; printing every line would only slow the search down.
    __android_log_set_logger(dropLine);
    gJvm = new fakejni::FakeJvm();
    Kolvane::sVM = gJvm->vm();
    gJvm->attachThisThread();
    SystemManager::init(gJvm->env());
    gJvm->detachThisThread();
}

// The fake keeps every reference it ever made: start a fresh one now and then.
void renew() {
    gJvm->attachThisThread();
    Kolvane::gSystemManager.setJavaObject(nullptr);
    gJvm->detachThisThread();
    delete gJvm;
    gJvm = nullptr;
    setUp();
}

long gRuns = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gJvm == nullptr) setUp();
    if (++gRuns % 20000 == 0) renew();
    if (size < 2) return 0;
    const DiagCommandTable& table = Kolvane::kDiagCommandTable;
    const DiagCommandEntry& entry = table.entries[data[0] % table.count];
    const uint8_t script = data[1];

    // Java's answers: the object bound or not, ints, texts, keys, read bytes.
    gJvm->clearRecords();
    gJvm->attachThisThread();
    jobject peer = (script & 1) ? gJvm->newPeer() : nullptr;
    Kolvane::gSystemManager.setJavaObject(peer);
    if (peer != nullptr) gJvm->env()->DeleteLocalRef(peer);
    gJvm->detachThisThread();
    const jint value = static_cast<int8_t>(script) * 77;
    for (const char* m : {"openPhoneFile", "readFileDataFromPhone", "hasMoreData", "GetMaxVolume",
                          "GetFmState", "GetGyroscopeValue", "GetCameraSupportPixel"}) {
        gJvm->intResults[m] = value;
    }
    // Counts past the chunk limit as well as within it.
    gJvm->intResults["readFileDataFromPhone"] =
        (script & 2) ? static_cast<jint>(protocol::files::kChunkMax) + (script >> 2) : script >> 2;
    gJvm->textResults["GetNFCState"] = std::string(script % 50, 'n');
    gJvm->textResults["GetSearchBTMac"] =
        (script & 4) ? std::optional<std::string>("02:11:22:33:44:55:66") : std::nullopt;
    gJvm->keyResult = std::vector<jint>(script % 12, value);
    gJvm->readFill.assign(script % 64, static_cast<jbyte>(script));
    gJvm->throwing.clear();
    if (script & 8) gJvm->throwing.insert("SetVolume");
    diagsim_fail_next_allocs((script & 0xF0) == 0xF0 ? 1 : 0);

    std::vector<uint8_t> request = testkit::request(entry.first_code);
    request.insert(request.end(), data + 2, data + size);
    if (request.size() > 0xFFFF) request.resize(0xFFFF);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[request.size()]);
    std::memcpy(exact.get(), request.data(), request.size());
    void* rsp = entry.handler(exact.get(), static_cast<uint16_t>(request.size()));
    if (rsp == nullptr || diagsim_packet_size(rsp) == 0) __builtin_trap();
    diagsim_free(rsp);
    if (!gJvm->violations().empty()) __builtin_trap();
    return 0;
}
