// Display, light, camera and service commands: the screen tests, backlight,
// indicator light, keyboard LED, vibrator, camera and flash, the I/O
// interface check, and the Java test service.
#include "common/log.h"
#include "diag/handlers.h"
#include "diag/response.h"

using namespace Kolvane::diag;

// Decodes display, light, camera and service requests, runs the matching SystemManager operation
// and puts its result in the response. Arguments start at byte 4; in the on/off commands that byte
// picks one of two operations and any further arguments follow it. Handlers with a plain result
// leave the response to status, statusOf or onOff, while those that lay out the bytes themselves
// give respond a lambda. StartScreenTest goes through checking, allocating and filling step by
// step.
void* TurnOnLCDBackLight(void* request, uint16_t length) {
    return onOff(cmd::TurnOnLCDBackLight, request, length, &SystemManager::TurnOnLCDBackLight,
                 &SystemManager::TurnOFFLCDBackLight);
}

// The level takes two bytes, 4 and 5, so values above 255 can be sent.
void* LCDBackLightLevel(void* request, uint16_t length) {
    return status(cmd::LCDBackLightLevel, request, length,
                  [](const Request& r) { return bridge().LCDBackLightLevel(r.u16(4)); });
}

void* TurnOnIndicatorLight(void* request, uint16_t length) {
    return status(cmd::TurnOnIndicatorLight, request, length, [](const Request& r) {
        // The 32-bit argument in bytes 5 to 8 is read only when switching on; the off operation
        // takes none.
        return switchedOn(r.u8(4)) ? bridge().TurnOnIndicatorLight(r.i32(5))
                                   : bridge().TurnOffIndicatorLight();
    });
}

void* TrunONKeyboardLed(void* request, uint16_t length) {
    return status(cmd::TrunONKeyboardLed, request, length, [](const Request& r) {
        // Two 16-bit arguments lie side by side, in bytes 5-6 and 7-8.
        return switchedOn(r.u8(4)) ? bridge().TrunONKeyboardLed(r.u16(5), r.u16(7))
                                   : bridge().TrunOffKeyboardLed();
    });
}

void* Setvibrator(void* request, uint16_t length) {
    return status(cmd::Setvibrator, request, length, [](const Request& r) {
        return switchedOn(r.u8(4)) ? bridge().SetVibrator(r.i32(5)) : bridge().CloseVibrator();
    });
}

void* TurnOnCamera(void* request, uint16_t length) {
    return status(cmd::TurnOnCamera, request, length, [](const Request& r) {
        return switchedOn(r.u8(4)) ? bridge().TurnOnCamera(r.u8(5)) : bridge().TurnOffCamera();
    });
}

void* CaptureImage(void* request, uint16_t length) {
    // Always the first picture: the payload is not read.
    return status(cmd::CaptureImage, request, length,
                  [](const Request&) { return bridge().CaptureImage(1); });
}

void* StartPreview(void* request, uint16_t length) {
    return statusOf(cmd::StartPreview, request, length, &SystemManager::StartPreview);
}

void* SetCameraParameters(void* request, uint16_t length) {
    return status(cmd::SetCameraParameters, request, length, [](const Request& r) {
        // Bytes 4 to 7 map one to one, in order, onto the four Java arguments.
        return bridge().SetCameraParameters(r.u8(4), r.u8(5), r.u8(6), r.u8(7));
    });
}

void* DisplayPattern(void* request, uint16_t length) {
    return status(cmd::DisplayPattern, request, length,
                  [](const Request& r) { return bridge().DisplayPattern(r.i32(4)); });
}

void* DisplayAppointPattern(void* request, uint16_t length) {
    return status(cmd::DisplayAppointPattern, request, length,
                  [](const Request& r) { return bridge().DisplayAppointPattern(r.text(4)); });
}

void* StartDisplayTest(void* request, uint16_t length) {
    return statusOf(cmd::StartDisplayTest, request, length, &SystemManager::StartDisplayTest);
}

void* StopDisplayTest(void* request, uint16_t length) {
    return statusOf(cmd::StopDisplayTest, request, length, &SystemManager::StopDisplayTest);
}

// The steps are written out because the log line has to fall between the allocation and its null
// test.
void* StartScreenTest(void* request, uint16_t length) {
    // The local cmd does not disturb its own initializer: a name before :: is looked up only among
    // namespaces, types and templates, so cmd:: still finds the namespace.
    const HandlerRow& cmd = cmd::StartScreenTest;
    const Request req(request, length);
    // A refused request leaves before anything is allocated, so there is no response to give back.
    if (const Refusal why = check(cmd, req)) return badRequest(cmd, req, why);
    uint8_t* rsp = allocate(cmd);
    // Logged after the allocation call whatever it gave, before the failure line.
    DLOGE("DIAG_STARTSCREENTEST_SUBCMD\n");
    // This test must stay ahead of putResult and zero, which write into the response.
    if (rsp == nullptr) return allocFailed(cmd, req);
    // Byte 5 goes to both operations, unlike the other switches here, whose off side takes no
    // argument. With 3 in byte 5, the call is StartScreenTest(3) or StopScreenTest(3).
    putResult(rsp, 4,
              switchedOn(req.u8(4)) ? bridge().StartScreenTest(req.u8(5))
                                    : bridge().StopScreenTest(req.u8(5)));
    zero(rsp, 5, 35);
    return rsp;
}

void* StartResiScreenTest(void* request, uint16_t length) {
    return statusOf(cmd::StartResiScreenTest, request, length, &SystemManager::StartResiScreenTest);
}

void* StartLCDLightTest(void* request, uint16_t length) {
    return statusOf(cmd::StartLCDLightTest, request, length, &SystemManager::StartLCDLightTest);
}

void* StopLCDLightTest(void* request, uint16_t length) {
    return statusOf(cmd::StopLCDLightTest, request, length, &SystemManager::StopLCDLightTest);
}

void* StartMMIService(void* request, uint16_t length) {
    return statusOf(cmd::StartMMIService, request, length, &SystemManager::StartMMIService);
}

// The command and the operation have different names: StopService runs StopMMIService, the
// counterpart of StartMMIService above.
void* StopService(void* request, uint16_t length) {
    return statusOf(cmd::StopService, request, length, &SystemManager::StopMMIService);
}

void* TurnOnCameraFlash(void* request, uint16_t length) {
    // Mode 0 off, 1 on, 2 dimmed to the level at 5-6 (read in that mode only).
    return respond(cmd::TurnOnCameraFlash, request, length, [](const Request& r, uint8_t* rsp) {
        switch (r.u8(4)) {
            case 0:
                putResult(rsp, 4, bridge().TurnOffCameraFlash());
                break;
            case 1:
                putResult(rsp, 4, bridge().TurnOnCameraFlash());
                break;
            case 2:
                putResult(rsp, 4, bridge().ControlCameraFlash(r.u16(5)));
                break;
            default:
                // A mode such as 3 makes no Java call, yet byte 4 still gets a definite 0.
                rsp[4] = 0;
                break;  // no operation for other modes
        }
        zero(rsp, 5, 35);
    });
}

void* GetCameraSupportPixel(void* request, uint16_t length) {
    return respond(cmd::GetCameraSupportPixel, request, length, [](const Request&, uint8_t* rsp) {
        // Byte 5 has to be written first, because byte 4 is derived from it.
        putResult(rsp, 5, bridge().GetCameraSupportPixel());
        // The test looks at the stored byte, not the returned int: 0 in byte 5 puts 1 in byte 4,
        // and 5 there puts 0.
        rsp[4] = rsp[5] == 0 ? 1 : 0;
        zero(rsp, 6, 36);
    });
}

void* GetScreenTestResult(void* request, uint16_t length) {
    // Bytes 5-8 are not written (zero).
    return respond(cmd::GetScreenTestResult, request, length, [](const Request& r, uint8_t* rsp) {
        // Byte 4 of the request selects what is asked for, and byte 4 of the response carries the
        // answer.
        putResult(rsp, 4, bridge().GetScreenTestResult(r.u8(4)));
        zero(rsp, 9, 35);
    });
}

void* CheckIOInterface(void* request, uint16_t length) {
    // Starts the check; byte 5 is not written (zero), the start's result goes to byte 6.
    return respond(cmd::CheckIOInterface, request, length, [](const Request&, uint8_t* rsp) {
        rsp[4] = 0;
        // Both arguments are fixed at 0 and the payload is not read. The check's results are
        // fetched separately, by GetCheckIOInterface.
        putResult(rsp, 6, bridge().CheckIOInterface(0, 0));
        zero(rsp, 7, 35);
    });
}

void* GetCheckIOInterface(void* request, uint16_t length) {
    // The storage result, and the SIM result only when byte 5 asks for it (else 2).
    return respond(cmd::GetCheckIOInterface, request, length, [](const Request& r, uint8_t* rsp) {
        // Byte 4 is 0 whatever the two results say; they are found in bytes 5 and 6.
        rsp[4] = 0;
        putResult(rsp, 5, bridge().GetCheckIOInterfaceSDResult());
        // The byte is both the switch and the argument: 1 calls GetCheckIOInterfaceSimResult(1),
        // while 0 makes no SIM call and leaves 2 in byte 6, which marks the result as not asked
        // for.
        const uint8_t sim = r.u8(5);
        if (sim != 0) {
            putResult(rsp, 6, bridge().GetCheckIOInterfaceSimResult(sim));
        } else {
            rsp[6] = 2;
        }
        zero(rsp, 7, 35);
    });
}
