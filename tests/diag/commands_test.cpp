// The display, audio and wireless command groups, and the whole command table.
#include "protocol/commands.h"

#include "tests/diag/diag_fixture.h"

namespace diagtest {
namespace {

// Sends literal requests to the diag handlers and compares the reply bytes, the Java calls
// recorded by the fake VM and the logged lines. kCases and kBadRequests only hold data: the
// Handler and Rejected test bodies that run them are in handlers_test.cpp, so the rows run when
// both files are linked into one binary. The other tests loop over kSwitches, kTable or a short
// local list. They share the fixture's jvm and log, so a loop that checks whole call lists or
// whole logs clears them between requests. A test about Java calls binds the Java object with
// bindPhone first.
Bytes statusOf(uint16_t code, uint8_t result) {
    return Expect(code, 36).set(4, {result}).bytes();
}

// A row gives the payload from byte 4 on, Java's answers, the full reply and the calls in order. A
// method without a scripted answer gives 0. Numbers are little-endian: {0x34, 0x12} is 0x1234, the
// 4660 passed to LCDBackLightLevel, and camera flash mode 2 with {200, 1} passes 200 + 256 = 456.
// A result keeps its low byte, so SetVolume answering 256 shows as 0 and 0x1FF as 0xFF.
// GetCameraSupportPixel sets byte 4 to 1 when that low byte is 0, which is why 0 and 256 have the
// same reply. Texts end at their first zero and long ones are cut, the Bluetooth address at 17
// bytes.
const Case kCases[] = {
    // ---- display, light, camera and service ----
    {"LCDBackLightLevel_u16",
     request(0xFF79, {0x34, 0x12}),
     {{{"LCDBackLightLevel", 5}}},
     statusOf(0xFF79, 5),
     {"LCDBackLightLevel(4660)"}},
    {"TurnOnIndicatorLight_u32AllOnesIsMinusOne",
     request(0xFF7A, {1, 0xFF, 0xFF, 0xFF, 0xFF}),
     {},
     statusOf(0xFF7A, 0),
     {"TurnOnIndicatorLight(-1)"}},
    {"TrunONKeyboardLed_twoU16",
     request(0xFF7B, {1, 0x01, 0x02, 0xFF, 0x00}),
     {},
     statusOf(0xFF7B, 0),
     {"TrunONKeyboardLed(513,255)"}},
    {"Setvibrator_u32",
     request(0xFF84, {1, 0xE8, 0x03, 0, 0}),
     {{{"SetVibrator", 1}}},
     statusOf(0xFF84, 1),
     {"SetVibrator(1000)"}},
    {"TurnOnCamera_on", request(0xFF7C, {1, 2}), {}, statusOf(0xFF7C, 0), {"TurnOnCamera(2)"}},
    {"CaptureImage_alwaysOne",
     request(0xFF9C, {9, 9}),
     {{{"CaptureImage", 3}}},
     statusOf(0xFF9C, 3),
     {"CaptureImage(1)"}},
    {"StartPreview",
     request(0xFFC8),
     {{{"StartPreview", 1}}},
     statusOf(0xFFC8, 1),
     {"StartPreview()"}},
    {"SetCameraParameters",
     request(0xFFC6, {1, 2, 3, 250}),
     {},
     statusOf(0xFFC6, 0),
     {"SetCameraParameters(1,2,3,250)"}},
    {"DisplayPattern_u32",
     request(0xFF76, {0x78, 0x56, 0x34, 0x12}),
     {},
     statusOf(0xFF76, 0),
     {"DisplayPattern(305419896)"}},
    {"DisplayAppointPattern",
     request(0xFFC3, {'r', 'e', 'd', 0, 'x'}),
     {},
     statusOf(0xFFC3, 0),
     {"DisplayAppointPattern(\"red\")"}},
    {"StartDisplayTest", request(0xFFB3), {}, statusOf(0xFFB3, 0), {"StartDisplayTest()"}},
    {"StopDisplayTest", request(0xFF77), {}, statusOf(0xFF77, 0), {"StopDisplayTest()"}},
    {"StartScreenTest_on",
     request(0xFFCA, {1, 4}),
     {},
     statusOf(0xFFCA, 0),
     {"StartScreenTest(4)"}},
    {"StartScreenTest_offPassesByte5",
     request(0xFFCA, {0, 4}),
     {},
     statusOf(0xFFCA, 0),
     {"StopScreenTest(4)"}},
    {"StartResiScreenTest", request(0xFFB8), {}, statusOf(0xFFB8, 0), {"StartResiScreenTest()"}},
    {"StartLCDLightTest", request(0xFFBE), {}, statusOf(0xFFBE, 0), {"StartLCDLightTest()"}},
    {"StopLCDLightTest", request(0xFFC0), {}, statusOf(0xFFC0, 0), {"StopLCDLightTest()"}},
    {"StartMMIService",
     request(0xFF75),
     {{{"StartMMIService", 1}}},
     statusOf(0xFF75, 1),
     {"StartMMIService()"}},
    {"StopService", request(0xFFC1), {}, statusOf(0xFFC1, 0), {"StopMMIService()"}},
    {"TurnOnCameraFlash_off",
     request(0xFF7E, {0}),
     {{{"TurnOffCameraFlash", 1}}},
     statusOf(0xFF7E, 1),
     {"TurnOffCameraFlash()"}},
    {"TurnOnCameraFlash_on",
     request(0xFF7E, {1, 9, 9}),
     {{{"TurnOnCameraFlash", 2}}},
     statusOf(0xFF7E, 2),
     {"TurnOnCameraFlash()"}},
    {"TurnOnCameraFlash_level",
     request(0xFF7E, {2, 200, 1}),
     {{{"ControlCameraFlash", 3}}},
     statusOf(0xFF7E, 3),
     {"ControlCameraFlash(456)"}},
    {"TurnOnCameraFlash_otherMode", request(0xFF7E, {3, 200, 1}), {}, statusOf(0xFF7E, 0), {}},
    {"GetCameraSupportPixel_zero",
     request(0xFFC7),
     {{{"GetCameraSupportPixel", 0}}},
     Expect(0xFFC7, 37).set(4, {1}).bytes(),
     {"GetCameraSupportPixel()"}},
    {"GetCameraSupportPixel_eight",
     request(0xFFC7),
     {{{"GetCameraSupportPixel", 8}}},
     Expect(0xFFC7, 37).set(5, {8}).bytes(),
     {"GetCameraSupportPixel()"}},
    {"GetCameraSupportPixel_256",
     request(0xFFC7),
     {{{"GetCameraSupportPixel", 256}}},
     Expect(0xFFC7, 37).set(4, {1}).bytes(),
     {"GetCameraSupportPixel()"}},
    {"GetScreenTestResult",
     request(0xFFA4, {7}),
     {{{"GetScreenTestResult", 1}}},
     Expect(0xFFA4, 36).set(4, {1}).bytes(),
     {"GetScreenTestResult(7)"}},
    {"CheckIOInterface",
     request(0xFF97, {5, 5}),
     {{{"CheckIOInterface", 6}}},
     Expect(0xFF97, 36).set(6, {6}).bytes(),
     {"CheckIOInterface(0,0)"}},
    {"GetCheckIOInterface_withSim",
     request(0xFF98, {9, 3}),
     {{{"GetCheckIOInterfaceSDResult", 1}, {"GetCheckIOInterfaceSimResult", 0}}},
     Expect(0xFF98, 36).set(5, {1, 0}).bytes(),
     {"GetCheckIOInterfaceSDResult()", "GetCheckIOInterfaceSimResult(3)"}},
    {"GetCheckIOInterface_noSim",
     request(0xFF98, {9, 0}),
     {{{"GetCheckIOInterfaceSDResult", -1}}},
     Expect(0xFF98, 36).set(5, {0xFF, 2}).bytes(),
     {"GetCheckIOInterfaceSDResult()"}},

    // ---- audio, FM and volume ----
    {"PlayMusic",
     request(0xFFA5, {'a', '.', 'm', 'p', '3', 0}),
     {{{"PlayMusic", 1}}},
     statusOf(0xFFA5, 1),
     {"PlayMusic(\"a.mp3\")"}},
    {"StopMusic", request(0xFFB6), {}, statusOf(0xFFB6, 0), {"StopMusic()"}},
    {"SetSpeakerOutType", request(0xFFA6, {2}), {}, statusOf(0xFFA6, 0), {"SetSpeakerOutType(2)"}},
    {"SetMicInType_textAfterByte4",
     request(0xFFA7, {1, 'm', 'i', 'c', 0}),
     {},
     statusOf(0xFFA7, 0),
     {"SetMicInType(1,\"mic\")"}},
    {"SetAudioLoop",
     request(0xFFA8, {1, 2, 3, 4, 5}),
     {},
     statusOf(0xFFA8, 0),
     {"SetAudioLoop(1,2,3,4,5)"}},
    {"StopAudioTest", request(0xFF99), {}, statusOf(0xFF99, 0), {"StopAudioTest()"}},
    {"SetVolume",
     request(0xFFCB, {7}),
     {{{"SetVolume", 7}}},
     statusOf(0xFFCB, 7),
     {"SetVolume(7)"}},
    {"SetVolume_minusOne",
     request(0xFFCB, {7}),
     {{{"SetVolume", -1}}},
     statusOf(0xFFCB, 0xFF),
     {"SetVolume(7)"}},
    {"SetVolume_0x1FF",
     request(0xFFCB, {7}),
     {{{"SetVolume", 0x1FF}}},
     statusOf(0xFFCB, 0xFF),
     {"SetVolume(7)"}},
    {"SetVolume_256",
     request(0xFFCB, {7}),
     {{{"SetVolume", 256}}},
     statusOf(0xFFCB, 0),
     {"SetVolume(7)"}},
    {"SetLoopTest", request(0xFFBD, {1, 2, 3}), {}, statusOf(0xFFBD, 0), {"SetLoopTest(1,2,3)"}},
    {"StopRecord", request(0xFFBC), {}, statusOf(0xFFBC, 0), {"StopRecord()"}},
    {"SwitchFMRadio_unchanged",
     request(0xFF95, {7}),
     {},
     statusOf(0xFF95, 0),
     {"SwitchFMRadio(7)"}},
    {"FMSearchFrequency_65536",
     request(0xFF96, {0, 0, 1, 0}),
     {},
     statusOf(0xFF96, 0),
     {"FMSearchFrequency(65536)"}},
    {"GetMaxVolume",
     request(0xFFCC),
     {{{"GetMaxVolume", 15}}},
     Expect(0xFFCC, 37).set(5, {15}).bytes(),
     {"GetMaxVolume()"}},
    {"GetMaxVolume_minusOne",
     request(0xFFCC),
     {{{"GetMaxVolume", -1}}},
     Expect(0xFFCC, 37).set(5, {0xFF}).bytes(),
     {"GetMaxVolume()"}},
    {"GetEarphoneState",
     request(0xFF85),
     {{{"GetEarphoneState", 1}}},
     Expect(0xFF85, 36).set(5, {1}).bytes(),
     {"GetEarphoneState()"}},
    {"GetFmState_twoCalls",
     request(0xFFDF),
     {{{"GetFmState", 3}}},
     Expect(0xFFDF, 36).set(5, {3}).bytes(),
     {"GetFmState()", "GetFmState()"}},

    // ---- wireless ----
    {"ConnectWifiAP_textEndsAtZero",
     request(0xFF8E, {'l', 'a', 'b', 0, 'x', 'y'}),
     {{{"ConnectTOAP", 1}}},
     statusOf(0xFF8E, 1),
     {"ConnectTOAP(\"lab\")"}},
    {"ConnectWifiAP_empty", request(0xFF8E, {0}), {}, statusOf(0xFF8E, 0), {"ConnectTOAP(\"\")"}},
    {"SearchTargetMac",
     request(0xFFBA, {'0', '1', ':', '0', '2', 0}),
     {},
     statusOf(0xFFBA, 0),
     {"SearchTargetMac(\"01:02\")"}},
    {"StartBluetoothDiscovery",
     request(0xFF88),
     {{{"StartBluetoothDiscovery", 1}}},
     statusOf(0xFF88, 1),
     {"StartBluetoothDiscovery()"}},
    {"SearchTargetResult",
     request(0xFFBB),
     {{{"SearchTargetResult", 2}}},
     statusOf(0xFFBB, 2),
     {"SearchTargetResult()"}},
    {"GetConnectAPInfo",
     request(0xFF8F),
     {{{"GetConnectedApRSSI", -60}, {"GetConnectedApRateChannel", 0x0B0036}}},
     Expect(0xFF8F, 45).set(5, {0xC4, 0xFF, 0xFF, 0xFF, 0x36, 0x00, 0x0B, 0x00}).bytes(),
     {"GetConnectedApRSSI()", "GetConnectedApRateChannel()"}},
    {"GetSearchBTMac_shorter",
     request(0xFF89),
     {{}, {{"GetSearchBTMac", std::string("AB:CD")}}},
     Expect(0xFF89, 53).set(5, {'A', 'B', ':', 'C', 'D'}).bytes(),
     {"GetSearchBTMac()"}},
    {"GetSearchBTMac_exactly17",
     request(0xFF89),
     {{}, {{"GetSearchBTMac", std::string("00:11:22:33:44:55")}}},
     Expect(0xFF89, 53)
         .set(5, Bytes{'0', '0', ':', '1', '1', ':', '2', '2', ':', '3', '3', ':', '4', '4', ':',
                       '5', '5'})
         .bytes(),
     {"GetSearchBTMac()"}},
    {"GetSearchBTMac_longer",
     request(0xFF89),
     {{}, {{"GetSearchBTMac", std::string("00:11:22:33:44:55:66")}}},
     Expect(0xFF89, 53)
         .set(5, Bytes{'0', '0', ':', '1', '1', ':', '2', '2', ':', '3', '3', ':', '4', '4', ':',
                       '5', '5'})
         .bytes(),
     {"GetSearchBTMac()"}},
    {"GetSearchBTMac_none", request(0xFF89), {}, Expect(0xFF89, 53).bytes(), {"GetSearchBTMac()"}},
    {"GetNFCState_shorter",
     request(0xFF94),
     {{}, {{"GetNFCState", std::string("on")}}},
     Expect(0xFF94, 68).set(5, {'o', 'n'}).bytes(),
     {"GetNFCState()"}},
    {"GetNFCState_exactly32",
     request(0xFF94),
     {{}, {{"GetNFCState", std::string(32, 'n')}}},
     Expect(0xFF94, 68).set(5, Bytes(32, 'n')).bytes(),
     {"GetNFCState()"}},
    {"GetNFCState_longer",
     request(0xFF94),
     {{}, {{"GetNFCState", std::string(40, 'n')}}},
     Expect(0xFF94, 68).set(5, Bytes(32, 'n')).bytes(),
     {"GetNFCState()"}},
    {"GetNFCState_none", request(0xFF94), {}, Expect(0xFF94, 68).bytes(), {"GetNFCState()"}},
};

// handlers_test.cpp instantiates the same Handler suite under the prefix Commands, so this one
// needs a different prefix to keep the full test names apart. GoogleTest also wants each row name
// to be unique here and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Groups, Handler, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Every switch command: exactly 1 means on; 0, 2 and 0xFF mean off.
struct Switch {
    uint16_t code;
    // The on form may need these bytes where the off form does not, so they are sent with every
    // switch value. A request such as {1} for 0xFF7C is refused as too short, and the test would
    // then see an error reply instead of a call.
    Bytes after;  // the request bytes after the switch byte
    // Both names are the Java methods as the fake VM records them. They serve as the key of the
    // scripted answer and as the expected call, so they must match the Java spelling exactly,
    // TrunONKeyboardLed included.
    const char* on;
    const char* off;
};

// The argument bytes fill the longest form of each command: {1, 0, 0, 0} is one 32-bit value of 1,
// and {1, 0, 2, 0} is two 16-bit values, 1 and 2. The camera flash command 0xFF7E has no row
// because its byte 4 is a mode with separate meanings for 0, 1 and 2, which kCases covers.
const Switch kSwitches[] = {
    {0xFF78, {}, "TurnOnLCDBackLight", "TurnOFFLCDBackLight"},
    {0xFF7A, {1, 0, 0, 0}, "TurnOnIndicatorLight", "TurnOffIndicatorLight"},
    {0xFF7B, {1, 0, 2, 0}, "TrunONKeyboardLed", "TrunOffKeyboardLed"},
    {0xFF84, {1, 0, 0, 0}, "SetVibrator", "CloseVibrator"},
    {0xFF7C, {1}, "TurnOnCamera", "TurnOffCamera"},
    {0xFFCA, {1}, "StartScreenTest", "StopScreenTest"},
    {0xFF80, {1}, "TurnOnSensor", "TurnOffSensor"},
    {0xFFCF, {1}, "StartGravityTest", "StopGravityTest"},
    {0xFF8D, {}, "TurnONWIFI", "TurnOffWIFI"},
    {0xFF87, {}, "TurnOnBT", "TurnOffBT"},
    {0xFF93, {}, "TurnONNFC", "TurnOFFNFC"},
};

// Runs each of the eleven rows with four switch values, 44 requests in all. The reply shows whose
// answer was used and the call list shows that no other method was called as well.
TEST_F(DiagTest, SwitchesMeanOnForExactlyOne) {
    bindPhone();
    for (const Switch& s : kSwitches) {
        // The values 2 and 0xFF are here to catch a handler that takes any non-zero byte as on,
        // and 0 is the plain off. The explicit uint8_t gives the list a single element type that
        // goes into the payload without narrowing.
        for (uint8_t value : {uint8_t{1}, uint8_t{0}, uint8_t{2}, uint8_t{0xFF}}) {
            Bytes payload{value};
            payload.insert(payload.end(), s.after.begin(), s.after.end());
            // The check below expects a list of exactly one call, so the calls of the previous
            // request must be gone.
            jvm.clearRecords();
            // Only the expected method answers 0x42; a method without a script answers 0. If the
            // handler called the opposite method, byte 4 of the reply would be 0 and the
            // comparison would fail.
            jvm.intResults[value == 1 ? s.on : s.off] = 0x42;
            const Bytes rsp = callHandler(request(s.code, payload));
            ASSERT_EQ(rsp.size(), 36u);
            EXPECT_EQ(rsp[4], 0x42) << std::hex << s.code << " switch " << int(value);
            // This compares method names without arguments. The arguments of the on forms are
            // checked by the rows of kCases and by those in handlers_test.cpp.
            EXPECT_EQ(jvm.callNames(), Strings{value == 1 ? s.on : s.off})
                << std::hex << s.code << " switch " << int(value);
            // A left-over answer would weaken the next round: with the on method still scripted, a
            // wrong on call for switch value 0 would also put 0x42 in byte 4.
            jvm.intResults.clear();
        }
    }
}

// Fixes the order of work in four handlers: they log their opening lines, then allocate the reply,
// and only then ask Java. For 0xFFDF both opening lines must come out before the failure line. The
// whole log is compared, so an extra or missing line fails the test, as does a changed space.
TEST_F(DiagTest, LinesLoggedBeforeTheAllocationAreLoggedWhenItFails) {
    bindPhone();
    const std::pair<Bytes, Strings> cases[] = {
        {request(0xFFCA, {1, 1}),
         {"DIAG_STARTSCREENTEST_SUBCMD\n", "StartScreenTest diagpkt_alloc fail\n"}},
        {request(0xFF85), {"GetEarphoneState start\n", "GetEarphoneState diagpkt_alloc fail\n"}},
        {request(0xFFDF),
         {"GetFmState start\n", " = = = = = = = = GetFmState start = 0 = = = = = = = = \n",
          "GetFmState diagpkt_alloc fail\n"}},
        {request(0xFF88),
         {"StartBluetoothDiscovery\n", "StartBluetoothDiscovery diagpkt_alloc fail\n"}},
    };
    for (const auto& [req, lines] : cases) {
        log.clear();
        // One failure is armed for each request, because the call that follows uses it up. The
        // error reply must still be a packet of the diag service, which callHandler checks, so no
        // further allocation is made to fail.
        diagsim_fail_next_allocs(1);
        EXPECT_EQ(hex(callHandler(req)), hex(errorReply(20, req)));
        EXPECT_EQ(diagLines(), lines);
    }
    // This says something only because bindPhone ran: without a bound Java object the call list
    // would be empty whatever the handlers did.
    EXPECT_TRUE(jvm.calls().empty());
}

// The second line prints 0 although Java answers 5, and it also appears when the allocation fails,
// so it does not carry Java's answer. Only the third line does. The handler asks Java twice, as
// the GetFmState_twoCalls row shows, and both calls get the same scripted 5 here.
TEST_F(DiagTest, FmStateLogsItsSecondAnswer) {
    bindPhone();
    jvm.intResults["GetFmState"] = 5;
    callHandler(request(0xFFDF));
    EXPECT_EQ(diagLines(), (Strings{"GetFmState start\n",
                                    " = = = = = = = = GetFmState start = 0 = = = = = = = = \n",
                                    "GetFmState start ---5\n"}));
}

// Most rows stop one byte before the handler has what it needs. TurnOnIndicatorLight with {1, 0,
// 0, 0} has the switch and three of the four value bytes, and flash mode 2 with {200} lacks the
// high byte of the level. The text rows have characters but no closing zero, or no text at all. No
// reply is listed because the Rejected test derives it from the request: 0x15 followed by the
// request bytes.
const BadRequest kBadRequests[] = {
    {"TurnOnLCDBackLight", request(0xFF78)},
    {"LCDBackLightLevel", request(0xFF79, {1})},
    {"TurnOnIndicatorLight_onWithoutValue", request(0xFF7A, {1, 0, 0, 0})},
    {"TrunONKeyboardLed_onWithoutSecond", request(0xFF7B, {1, 0, 0, 0})},
    {"Setvibrator_noSwitch", request(0xFF84)},
    {"TurnOnCamera_onWithoutCamera", request(0xFF7C, {1})},
    {"SetCameraParameters", request(0xFFC6, {1, 2, 3})},
    {"DisplayPattern", request(0xFF76, {1, 2, 3})},
    {"DisplayAppointPattern_noZero", request(0xFFC3, {'r', 'e', 'd'})},
    {"StartScreenTest", request(0xFFCA, {1})},
    {"TurnOnCameraFlash_noMode", request(0xFF7E)},
    {"TurnOnCameraFlash_levelCut", request(0xFF7E, {2, 200})},
    {"GetScreenTestResult", request(0xFFA4)},
    {"GetCheckIOInterface", request(0xFF98, {0})},
    {"PlayMusic_noZero", request(0xFFA5, {'a'})},
    {"SetSpeakerOutType", request(0xFFA6)},
    {"SetMicInType_noText", request(0xFFA7, {1})},
    {"SetMicInType_noZero", request(0xFFA7, {1, 'm'})},
    {"SetAudioLoop", request(0xFFA8, {1, 2, 3, 4})},
    {"SetVolume", request(0xFFCB)},
    {"SetLoopTest", request(0xFFBD, {1, 2})},
    {"SwitchFMRadio", request(0xFF95)},
    {"FMSearchFrequency", request(0xFF96, {0, 0, 1})},
    {"SetWifiStatus", request(0xFF8D)},
    {"BlueToothContrl", request(0xFF87)},
    {"SwitchNfc", request(0xFF93)},
    {"ConnectWifiAP_noZero", request(0xFF8E, {'l', 'a', 'b'})},
    {"ConnectWifiAP_empty", request(0xFF8E)},
    {"SearchTargetMac_noZero", request(0xFFBA, {'0'})},
};

// The prefix differs from Requests, used for the same suite in handlers_test.cpp, so that rows of
// both tables can be told apart in the test output.
INSTANTIATE_TEST_SUITE_P(Groups, Rejected, ::testing::ValuesIn(kBadRequests),
                         [](const auto& p) { return std::string(p.param.name); });

// These texts have their closing zero, so the length check accepts them and the reply is an
// ordinary status, not the 0x15 error. The text is refused afterwards: Java is not called and the
// result is -1, which shows as 0xFF in byte 4.
TEST_F(DiagTest, InvalidTextsReachJavaAsNoCall) {
    bindPhone();
    // JNI strings use Modified UTF-8. There ED A0 80 is an acceptable three-byte form of a single
    // surrogate, while a sequence starting with F0 does not exist. A strict UTF-8 check would
    // judge both the other way round, so the pair tells the two rules apart.
    const Bytes bad{0xED, 0xA0, 0x80, 0xF0,
                    0x9F, 0x98, 0x80, 0};  // a four-byte form after a valid one
    // In these four commands the text starts right at byte 4, so one payload serves them all.
    for (uint16_t code : {0xFFC3, 0xFFA5, 0xFF8E, 0xFFBA}) {
        EXPECT_EQ(hex(callHandler(request(code, bad))), hex(statusOf(code, 0xFF)))
            << std::hex << code;
    }
    // SetMicInType reads a number from byte 4 and its text from byte 5, so the bad text needs one
    // byte in front of it.
    Bytes mic{1};
    mic.insert(mic.end(), bad.begin(), bad.end());
    EXPECT_EQ(hex(callHandler(request(0xFFA7, mic))), hex(statusOf(0xFFA7, 0xFF)));
    EXPECT_TRUE(jvm.calls().empty());
}

// The command table: 70 rows in this order, each with its response size.
struct Row {
    uint16_t code;
    // This is the name the handler writes in its allocation failure line, and it is compared
    // letter by letter. It can differ from the Java method: the Setvibrator handler calls
    // SetVibrator.
    const char* handler;
    // The full length of the reply in bytes, with the four header bytes counted.
    std::size_t size;
};

// The order is checked against the library's table by index, so a new command has to be put at the
// same position in both, and the expected count of 70 has to change with it. The codes are not
// sorted. They must stay unique, because handlerFor takes the first entry with a matching code and
// a second one would never be called. The size 2010 is ten bytes of header and fields plus a chunk
// of 2000.
const Row kTable[] = {
    {0xFF97, "CheckIOInterface", 36},
    {0xFF98, "GetCheckIOInterface", 36},
    {0xFFA9, "GetBatteryTemp", 40},
    {0xFF84, "Setvibrator", 36},
    {0xFF78, "TurnOnLCDBackLight", 36},
    {0xFF79, "LCDBackLightLevel", 36},
    {0xFF7A, "TurnOnIndicatorLight", 36},
    {0xFF7B, "TrunONKeyboardLed", 36},
    {0xFF7E, "TurnOnCameraFlash", 36},
    {0xFF80, "TurnOnSensor", 36},
    {0xFF81, "GetIRValue", 40},
    {0xFF7C, "TurnOnCamera", 36},
    {0xFF9C, "CaptureImage", 36},
    {0xFF85, "GetEarphoneState", 36},
    {0xFFDF, "GetFmState", 36},
    {0xFF95, "SwitchFMRadio", 36},
    {0xFF96, "FMSearchFrequency", 36},
    {0xFF76, "DisplayPattern", 36},
    {0xFFC3, "DisplayAppointPattern", 36},
    {0xFF82, "CompassSelfCalibrateTest", 36},
    {0xFF8D, "SetWifiStatus", 36},
    {0xFF75, "StartMMIService", 36},
    {0xFFA5, "PlayMusic", 36},
    {0xFFA6, "SetSpeakerOutType", 36},
    {0xFFA7, "SetMicInType", 36},
    {0xFF87, "BlueToothContrl", 36},
    {0xFFCA, "StartScreenTest", 36},
    {0xFF9A, "GetPressKeyValue", 42},
    {0xFFB1, "StartKeyTest", 36},
    {0xFFCD, "StopKeyTest", 36},
    {0xFFB3, "StartDisplayTest", 36},
    {0xFF77, "StopDisplayTest", 36},
    {0xFF88, "StartBluetoothDiscovery", 36},
    {0xFF89, "GetSearchBTMac", 53},
    {0xFFCF, "StartGravityTest", 36},
    {0xFF92, "GetGSensorOrientationData", 48},
    {0xFFB5, "GetGSensorMagneticData", 48},
    {0xFF91, "GetGSensorAccelerometerData", 48},
    {0xFF93, "SwitchNfc", 36},
    {0xFF94, "GetNFCState", 68},
    {0xFF8E, "ConnectWifiAP", 36},
    {0xFF8F, "GetConnectAPInfo", 45},
    {0xFFC1, "StopService", 36},
    {0xFFB6, "StopMusic", 36},
    {0xFF9B, "GetSlipState", 36},
    {0xFFB8, "StartResiScreenTest", 36},
    {0xFFBA, "SearchTargetMac", 36},
    {0xFFBB, "SearchTargetResult", 36},
    {0xFFBC, "StopRecord", 36},
    {0xFFBD, "SetLoopTest", 36},
    {0xFFBE, "StartLCDLightTest", 36},
    {0xFFC0, "StopLCDLightTest", 36},
    {0xFFC2, "GetApproachValue", 40},
    {0xFFC4, "GetEnvironmentValue", 40},
    {0xFFC5, "GetGyroscopeValue", 42},
    {0xFFC9, "GetGyroscopeValueStatic", 42},
    {0xFFC6, "SetCameraParameters", 36},
    {0xFFC7, "GetCameraSupportPixel", 37},
    {0xFFC8, "StartPreview", 36},
    {0xFFCB, "SetVolume", 36},
    {0xFFCC, "GetMaxVolume", 37},
    {0xFFED, "GetSensorType", 67},
    {0xFFA8, "SetAudioLoop", 36},
    {0xFF99, "StopAudioTest", 36},
    {0xFFA4, "GetScreenTestResult", 36},
    {0xFF9D, "qvdiag_open_sdcard_file", 40},
    {0xFF9E, "qvdiag_read_sdcard_file", 2010},
    {0xFF9F, "qvdiag_write_sdcard_file", 36},
    {0xFFA0, "qvdiag_delete_sdcard_file", 36},
    {0xFFA1, "qvdiag_close_sdcard_file", 36},
};

// No Java object is bound here, so the reply sizes are shown not to depend on Java being
// reachable.
TEST_F(DiagTest, TableHoldsTheSeventyCommandsInOrderWithTheirSizes) {
    const DiagCommandTable& t = Kolvane::kDiagCommandTable;
    // The loop below indexes the library's table by the length of kTable, so a wrong count must
    // stop the test before entries past the end are read.
    ASSERT_EQ(t.count, 70);
    // The same number that Expect puts in byte 1 of every reply header.
    EXPECT_EQ(t.subsys_id, 201);
    for (std::size_t i = 0; i < std::size(kTable); ++i) {
        const DiagCommandEntry& e = t.entries[i];
        EXPECT_EQ(e.first_code, kTable[i].code) << "row " << i;
        // Each entry covers a single code, so the first and last code are equal and no entry
        // stands for a range.
        EXPECT_EQ(e.last_code, kTable[i].code) << "row " << i;
        // A request long enough for any command's fields, all zero after the header.
        Bytes req = request(kTable[i].code, Bytes(16, 0));
        const Bytes rsp = callHandler(req);
        // An error reply would be the 20 request bytes plus the error code, 21 in all. No row has
        // that size, so a match also shows that the handler accepted the request.
        EXPECT_EQ(rsp.size(), kTable[i].size) << kTable[i].handler;
        // The reply starts with the four header bytes of the request. An error reply would have
        // them one byte later, behind its code.
        EXPECT_EQ(hex(Bytes(rsp.begin(), rsp.begin() + 4)),
                  hex(Bytes(req.begin(), req.begin() + 4)))
            << kTable[i].handler;
    }
}

// What the station decodes is what each handler sends: every row's answer size
// is the size of the answer its handler builds.
TEST_F(DiagTest, EachHandlersAnswerHasItsRowsSize) {
    bindPhone();
    struct RowSize {
        const char* name;
        uint16_t code;
        std::size_t size;
    };
// The include below expands this macro once for each command in the list and so fills the array
// with names, codes and sizes from protocol::commands. A command added to that list is tested here
// without further work. The definition must come before the include, and the extra arguments are
// accepted but ignored.
#define DIAG_COMMAND(name, ...) \
    RowSize{#name, protocol::commands::name.code, protocol::commands::name.size},
    const RowSize rows[] = {
#include "protocol/commands.inc"
    };
#undef DIAG_COMMAND
    for (const RowSize& row : rows) {
        // A long request of zeros is usable by every handler: its answer has its full size.
        const Bytes rsp = callHandler(request(row.code, Bytes(1024, 0)));
        // This stops the test for an empty reply, since the next check reads byte 0.
        ASSERT_FALSE(rsp.empty()) << row.name;
        // An error reply has its error code in byte 0, 20 or 0x15, where a normal reply has 0x4B.
        EXPECT_EQ(rsp[0], 0x4B) << row.name << " answered an error reply";
        EXPECT_EQ(rsp.size(), row.size) << row.name;
    }
}

// Runs all 70 handlers with a single failed allocation. Each must return 20 followed by the
// unchanged request, name itself in its last log line and leave Java alone.
TEST_F(DiagTest, AllocationFailureAnswersErrorTwentyAndCallsNothing) {
    bindPhone();
    for (const Row& row : kTable) {
        // A request every handler can read: switch 1, zeros after it (empty texts, no chunk).
        Bytes payload(16, 0);
        // With the switch at 1 the on forms are taken, which need the most bytes. Sixteen payload
        // bytes are enough for them, so no request is answered with 0x15 in place of the expected
        // 20.
        payload[0] = 1;
        const Bytes req = request(row.code, payload);
        log.clear();
        diagsim_fail_next_allocs(1);
        EXPECT_EQ(hex(callHandler(req)), hex(errorReply(20, req))) << row.handler;
        const Strings lines = diagLines();
        ASSERT_FALSE(lines.empty()) << row.handler;
        // Only the last line is compared because some handlers, such as GetFmState, log other
        // lines before they allocate.
        EXPECT_EQ(lines.back(), std::string(row.handler) + " diagpkt_alloc fail\n");
    }
    EXPECT_TRUE(jvm.calls().empty());
}

}  // namespace
}  // namespace diagtest
