// Audio, FM and volume commands: sound files, speaker and microphone, loops,
// recording, volume, the earphone and the FM radio.
#include "common/log.h"
#include "diag/handlers.h"
#include "diag/response.h"

using namespace Kolvane::diag;

// Answers audio commands by passing the command's row, the request and its length to a shared
// helper, together with the SystemManager operation to run. Operations without arguments go in as
// method pointers; the others are wrapped in lambdas that read their arguments from byte 4 of the
// request on. GetFmState fills its response bytes itself.
void* PlayMusic(void* request, uint16_t length) {
    return status(cmd::PlayMusic, request, length,
                  [](const Request& r) { return bridge().PlayMusic(r.text(4)); });
}

void* StopMusic(void* request, uint16_t length) {
    return statusOf(cmd::StopMusic, request, length, &SystemManager::StopMusic);
}

void* SetSpeakerOutType(void* request, uint16_t length) {
    return status(cmd::SetSpeakerOutType, request, length,
                  [](const Request& r) { return bridge().SetSpeakerOutType(r.u8(4)); });
}

// Byte 4 is the number and the text starts at byte 5, one byte later than in PlayMusic.
void* SetMicInType(void* request, uint16_t length) {
    return status(cmd::SetMicInType, request, length,
                  [](const Request& r) { return bridge().SetMicInType(r.u8(4), r.text(5)); });
}

// Five single bytes, 4 to 8, are passed on in request order, so moving one offset changes which
// Java argument it reaches.
void* SetAudioLoop(void* request, uint16_t length) {
    return status(cmd::SetAudioLoop, request, length, [](const Request& r) {
        return bridge().SetAudioLoop(r.u8(4), r.u8(5), r.u8(6), r.u8(7), r.u8(8));
    });
}

void* StopAudioTest(void* request, uint16_t length) {
    return statusOf(cmd::StopAudioTest, request, length, &SystemManager::StopAudioTest);
}

void* SetVolume(void* request, uint16_t length) {
    return status(cmd::SetVolume, request, length,
                  [](const Request& r) { return bridge().SetVolume(r.u8(4)); });
}

void* SetLoopTest(void* request, uint16_t length) {
    return status(cmd::SetLoopTest, request, length,
                  [](const Request& r) { return bridge().SetLoopTest(r.u8(4), r.u8(5), r.u8(6)); });
}

void* StopRecord(void* request, uint16_t length) {
    return statusOf(cmd::StopRecord, request, length, &SystemManager::StopRecord);
}

void* SwitchFMRadio(void* request, uint16_t length) {
    // The byte goes to Java as it is: this switch is not tested for 1.
    return status(cmd::SwitchFMRadio, request, length,
                  [](const Request& r) { return bridge().SwitchFMRadio(r.u8(4)); });
}

// The argument is a 32-bit value in bytes 4 to 7, not a single byte as in SetVolume.
void* FMSearchFrequency(void* request, uint16_t length) {
    return status(cmd::FMSearchFrequency, request, length,
                  [](const Request& r) { return bridge().FMSearchFrequency(r.i32(4)); });
}

void* GetMaxVolume(void* request, uint16_t length) {
    return valueInByte5(cmd::GetMaxVolume, request, length, &SystemManager::GetMaxVolume);
}

void* GetEarphoneState(void* request, uint16_t length) {
    // Logged before the helper runs, so the line appears whatever becomes of the request.
    DLOGE("GetEarphoneState start\n");
    return valueInByte5(cmd::GetEarphoneState, request, length, &SystemManager::GetEarphoneState);
}

void* GetFmState(void* request, uint16_t length) {
    DLOGE("GetFmState start\n");
    // The placeholder has no value of its own to show: it shows 0.
    DLOGE(" = = = = = = = = GetFmState start = %d = = = = = = = = \n", 0);
    return respond(cmd::GetFmState, request, length, [](const Request&, uint8_t* rsp) {
        // Asked twice: the response carries the first answer, the log the second.
        const int state = bridge().GetFmState();
        DLOGE("GetFmState start ---%d\n", bridge().GetFmState());
        // Byte 4 is 0 whatever the query returned. The state itself goes to byte 5, so the zeroing
        // starts at byte 6.
        rsp[4] = 0;
        putResult(rsp, 5, state);
        zero(rsp, 6, 35);
    });
}
