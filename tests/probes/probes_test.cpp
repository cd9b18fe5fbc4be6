// The direct hardware probes against simulated drivers, files, the lights
// module and the OEM remote API.
#include <fcntl.h>

#include "tests/probes/probe_fixture.h"

namespace probetest {
namespace {

using namespace Kolvane;

constexpr const char* kLed = "/dev/qv_led";

// ---- camera flash and LED device ----

TEST_F(ProbeTest, FlashOnTwiceOpensOnceAndSendsThreeTwice) {
    simdev_add_device(kLed);
    EXPECT_EQ(turnOnCameraFlash(env, nullptr), 0);
    EXPECT_EQ(turnOnCameraFlash(env, nullptr), 0);
    // The first call leaves open_led_fd positive and the second reuses it, hence one open but two
    // requests.
    EXPECT_EQ(simdev_opens(kLed), 1);
    // O_ACCMODE masks away the other open flags, so the access mode alone is compared.
    EXPECT_EQ(simdev_last_open_flags(kLed) & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(sent(kLed, 1), (Values{3, 3}));
    EXPECT_GT(open_led_fd, 0);
    // The first log line is written before the open, so it still shows the 0 that SetUp put there.
    EXPECT_EQ(lines()[0], "turnOnCameraFlash : open_led_fd = 0");
}

TEST_F(ProbeTest, FlashRejectedRequestIsTheResult) {
    simdev_add_device(kLed);
    // The last argument switches rejection on, and 0 switches it off again. The -1 expected below
    // is the ioctl's own failure, distinct from the 1 that a flash which could not be opened
    // gives.
    simdev_reject(kLed, 1, 1);
    EXPECT_EQ(turnOnCameraFlash(env, nullptr), -1);
}

TEST_F(ProbeTest, FlashLevelsAreSentOnlyWhileOnAndInRange) {
    simdev_add_device(kLed);
    EXPECT_EQ(controlCameraFlash(env, nullptr, 2), 1);  // not on yet
    EXPECT_TRUE(log.contains("controlCameraFlash : open /dev/qv_led Error"));
    EXPECT_EQ(simdev_opens(kLed), 0);
    turnOnCameraFlash(env, nullptr);
    log.clear();
    // Pairs of level and expected result. 0, 3 and 1 are sent and answer 0; -1 and 4 lie just
    // outside the range and answer 1.
    const std::pair<jint, jint> levels[] = {{0, 0}, {3, 0}, {-1, 1}, {4, 1}, {1, 0}};
    for (const auto& [level, result] : levels) {
        EXPECT_EQ(controlCameraFlash(env, nullptr, level), result) << level;
    }
    // The leading 3 comes from turning the flash on. The refused -1 and 4 would have appeared
    // between the second 3 and the 1.
    EXPECT_EQ(sent(kLed, 1), (Values{3, 0, 3, 1}));
    const Strings logged = lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "level  error"), 2);
}

TEST_F(ProbeTest, FlashOffSendsZeroClosesAndAlwaysAnswersZero) {
    simdev_add_device(kLed);
    turnOnCameraFlash(env, nullptr);
    EXPECT_EQ(turnOffCameraFlash(env, nullptr), 0);
    // The 3 is from turning on and the 0 from turning off, which has to be sent before the
    // descriptor is closed.
    EXPECT_EQ(sent(kLed, 1), (Values{3, 0}));
    EXPECT_EQ(simdev_closes(kLed), 1);
    // Zero marks that nothing is open. A positive number left here after the close would make the
    // next turn-on reuse a dead descriptor instead of opening the node.
    EXPECT_EQ(open_led_fd, 0);
    log.clear();
    EXPECT_EQ(turnOffCameraFlash(env, nullptr), 0);  // nothing open
    EXPECT_EQ(lines(), (Strings{"turnOffCameraFlash : open_led_fd = 0",
                                "turnOffCameraFlash : open /dev/qv_led Error"}));
}

TEST_F(ProbeTest, MissingLedFailsThenOffResetsAndOnTriesAgain) {
    EXPECT_EQ(turnOnCameraFlash(env, nullptr), 1);
    EXPECT_LT(open_led_fd, 0);
    EXPECT_TRUE(log.contains("turnOnCameraFlash : open /dev/qv_led Error"));
    EXPECT_EQ(turnOffCameraFlash(env, nullptr), 0);
    // Turning off clears the negative value that the failed open left, so the next turn-on starts
    // from the same state as a fresh load.
    EXPECT_EQ(open_led_fd, 0);
    simdev_add_device(kLed);
    EXPECT_EQ(turnOnCameraFlash(env, nullptr), 0);
    // One attempt failed and one worked; turning off in between adds none.
    EXPECT_EQ(simdev_open_attempts(kLed), 2);
}

TEST_F(ProbeTest, DoubleFlashTestUsesItsOwnDescriptor) {
    simdev_add_device(kLed);
    // Ids 2 and -1 are refused before the node is touched, which is why the attempt count below
    // stays at 0 although the device exists.
    EXPECT_EQ(testCameraDoubleFlash(env, nullptr, 2), 1);
    EXPECT_EQ(testCameraDoubleFlash(env, nullptr, -1), 1);
    EXPECT_EQ(simdev_open_attempts(kLed), 0);
    const Strings logged = lines();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "flash id error!"), 2);

    turnOnCameraFlash(env, nullptr);
    // Kept to show at the end that the double flash test neither closed nor replaced the
    // descriptor of the flash that is on.
    const int ledFd = open_led_fd;
    simdev_reject(kLed, 1, 1);
    log.clear();
    EXPECT_EQ(testCameraDoubleFlash(env, nullptr, 0), 0);  // sent, whatever the driver said
    simdev_reject(kLed, 1, 0);
    EXPECT_EQ(testCameraDoubleFlash(env, nullptr, 1), 0);
    // 3 is the flash being turned on, 10 is id 0 and 9 is id 1. The rejected 10 is listed too,
    // because the simulator records what was sent and not what succeeded.
    EXPECT_EQ(sent(kLed, 1), (Values{3, 10, 9}));
    EXPECT_EQ(simdev_last_open_flags(kLed) & O_ACCMODE, O_RDWR);
    // One close for each of the two double flash tests that ran; closing the flash's own
    // descriptor as well would make it three.
    EXPECT_EQ(simdev_closes(kLed), 2);
    EXPECT_EQ(open_led_fd, ledFd);
    EXPECT_EQ(lines()[0], "testDoubleCameraFlash : open /dev/qv_led success!");
    // The rejection shows in the log alone, since the call itself answered 0.
    EXPECT_EQ(lines()[1], "ioctl result  = -1");

    // open_led_fd is still positive here, yet the test fails once the node is gone: it does not
    // fall back on the flash's descriptor.
    simdev_remove(kLed);
    EXPECT_EQ(testCameraDoubleFlash(env, nullptr, 0), 1);
    EXPECT_TRUE(log.contains("testDoubleCameraFlash : open /dev/qv_led Error"));
}

TEST_F(ProbeTest, CloseFilesClosesGyroscopeAndProximityOnce) {
    simdev_add_device("/dev/gyro");
    simdev_add_device("/dev/proximity");
    simdev_add_device(kLed);
    // Each of these three calls leaves its node open, so closeFiles finds three open descriptors
    // and has to pick the right two.
    getGyroscopeInfo(env, nullptr);
    getApproachValue(env, nullptr);
    turnOnCameraFlash(env, nullptr);
    log.clear();
    closeFiles(env, nullptr);
    EXPECT_EQ(lines(), (Strings{"fd_out_gyro close", "approach_fd_out close"}));
    EXPECT_EQ(simdev_closes("/dev/gyro"), 1);
    EXPECT_EQ(simdev_closes("/dev/proximity"), 1);
    EXPECT_EQ(simdev_closes(kLed), 0);  // the flash is not its business
    // While this flag is 1 no new open of the gyroscope is tried, so a close that succeeds must
    // clear it or the gyroscope would stay unavailable.
    EXPECT_EQ(gyro_open_flag, 0);
    EXPECT_EQ(approach_fd_out, 0);
    log.clear();
    closeFiles(env, nullptr);
    // With the descriptors cleared the second call has nothing to close and logs nothing, so a
    // number that may since belong to another file is not closed.
    EXPECT_TRUE(lines().empty());
}

// ---- light, proximity and compass ----

TEST_F(ProbeTest, LightReadingIsSignExtendedAndTheNodeClosed) {
    simdev_add_device("/dev/light");
    // The reply is 2 bytes holding 0xFFFD. Read as a signed 16-bit value that is -3; without sign
    // extension the result would be 65533.
    reply("/dev/light", 0x8002A133, int16_t{-3});
    EXPECT_EQ(getEnvironmentValue(env, nullptr), -3);
    EXPECT_EQ(simdev_closes("/dev/light"), 1);
    EXPECT_EQ(lines()[0], "mResultTmp = -3");
    simdev_reject("/dev/light", 0x8002A133, 1);
    EXPECT_EQ(getEnvironmentValue(env, nullptr), 0);  // a rejected request reads 0, not -2
}

TEST_F(ProbeTest, LightMissingTriesTwice) {
    EXPECT_EQ(getEnvironmentValue(env, nullptr), -2);
    // Both attempts count against /dev/light, although the first failure is logged with a double
    // slash as //dev/light.
    EXPECT_EQ(simdev_open_attempts("/dev/light"), 2);
    EXPECT_EQ(lines(), (Strings{"open //dev/light fail\n", "open /dev/light fail\n"}));
    simdev_add_device("/dev/light");
    // Fails one open and lets the next through, so the call needs its second try. 250 is what the
    // simulated device answers when no reply is scripted.
    simdev_fail_next_opens("/dev/light", 1);
    EXPECT_EQ(getEnvironmentValue(env, nullptr), 250);  // the second try opens it
}

TEST_F(ProbeTest, ProximityKeepsItsNodeOpenUntilCloseFiles) {
    simdev_add_device("/dev/proximity");
    // With every bit set, zero and sign extension give different results: 65535 is expected here,
    // while the light probe's sign extension would make it -1.
    const uint16_t raw = 0xFFFF;  // the driver fills only 2 bytes
    reply("/dev/proximity", 0x8002A132, raw);
    EXPECT_EQ(getApproachValue(env, nullptr), 65535);
    EXPECT_EQ(getApproachValue(env, nullptr), 65535);
    EXPECT_EQ(simdev_opens("/dev/proximity"), 1);
    closeFiles(env, nullptr);
    getApproachValue(env, nullptr);
    // closeFiles put the descriptor back to 0, so this read opens the node a second time.
    EXPECT_EQ(simdev_opens("/dev/proximity"), 2);
}

TEST_F(ProbeTest, ProximityMissingRetriesOnTheNextCall) {
    EXPECT_EQ(getApproachValue(env, nullptr), -2);
    EXPECT_EQ(simdev_open_attempts("/dev/proximity"), 2);
    // The failed open leaves a negative value, which the next call must treat as not open. The
    // gyroscope differs: after one failure it does not try again.
    EXPECT_LT(approach_fd_out, 0);
    EXPECT_TRUE(log.contains("open /dev/proximity fail\n"));
    simdev_add_device("/dev/proximity");
    EXPECT_EQ(getApproachValue(env, nullptr), 5);
}

TEST_F(ProbeTest, CompassFallsBackToTheOlderNode) {
    simdev_add_device("/dev/akm8973_aot");
    reply("/dev/akm8973_aot", 0x8002A121, int16_t{-3});
    EXPECT_EQ(readCompass(env, nullptr), -3);
    // The failure of the newer node is logged even though the call succeeds through the older one.
    EXPECT_EQ(lines(), (Strings{"open /dev/compass_aot fail\n", "mResultTmp = -3"}));
    simdev_reject("/dev/akm8973_aot", 0x8002A121, 1);
    log.clear();
    // A rejected request answers -2, the same as both nodes missing, so the log is what tells the
    // two apart. The light probe reads 0 in this case.
    EXPECT_EQ(readCompass(env, nullptr), -2);
    EXPECT_EQ(lines(), (Strings{"open /dev/compass_aot fail\n", "mResultTmp = 0", "mResult = -1"}));
    simdev_remove("/dev/akm8973_aot");
    EXPECT_EQ(readCompass(env, nullptr), -2);
    EXPECT_TRUE(log.contains("open /dev/akm8973_aot fail\n"));
}

// ---- gyroscope ----

struct Sample {
    // Three 16-bit axes, 6 bytes in the order x, y, z. reply hands these bytes over as they stand,
    // so the order of the fields decides which Java field gets which value.
    int16_t x, y, z;
};

TEST_F(ProbeTest, GyroscopeFieldsGetTheSignExtendedAxes) {
    simdev_add_device("/dev/gyro");
    reply("/dev/gyro", 0x8002A122, Sample{-5, 0, 300});
    reply("/dev/gyro", 0x8002A123, Sample{7, -8, 9});
    getGyroscopeInfoData(env, nullptr);
    getGyroscopeInfoStatic(env, nullptr);
    const std::map<std::string, jint> want = {{"gyroscopeX", -5},       {"gyroscopeY", 0},
                                              {"gyroscopeZ", 300},      {"gyroscopeStaticX", 7},
                                              {"gyroscopeStaticY", -8}, {"gyroscopeStaticZ", 9}};
    // Comparing the whole map also shows that no other static int was written, and the differing
    // values would expose live and static axes being swapped.
    EXPECT_EQ(jvm.staticInts(), want);
    EXPECT_EQ(simdev_opens("/dev/gyro"), 1);
    EXPECT_TRUE(log.contains("getGyroscopeInfo2 intOutput = -5"));
    EXPECT_TRUE(log.contains("getGyroscopeInfoStatic3 intOutput = 7"));
    EXPECT_TRUE(log.contains("IOCTL CMD = 8002a122 "));
}

TEST_F(ProbeTest, GyroscopePresenceAndExistence) {
    simdev_add_device("/dev/gyro");
    EXPECT_EQ(getGyroscopeInfo(env, nullptr), 2);
    // The answer is inverted: 0 means the gyroscope works and 1 that it does not, while
    // getGyroscopeInfo answers 2 when present and -1 when missing.
    EXPECT_EQ(isGyroscopeExist(env, nullptr), 0);
    simdev_reject("/dev/gyro", 0x8002A123, 1);
    EXPECT_EQ(isGyroscopeExist(env, nullptr), 1);
    // The two isGyroscopeExist calls account for both values, so getGyroscopeInfo made no such
    // request.
    EXPECT_EQ(sent("/dev/gyro", 0x8002A122).size(), 2u);  // both requests always made
    EXPECT_TRUE(log.contains("Enter IsGyroscopeInfoExist mResult = 0 mStaticResult = -1"));
}

TEST_F(ProbeTest, GyroscopeMissingAtFirstIsNeverOpenedAgain) {
    EXPECT_EQ(getGyroscopeInfo(env, nullptr), -1);
    EXPECT_TRUE(log.contains("open /dev/gyro fail\n"));
    simdev_add_device("/dev/gyro");
    // There is no open descriptor to close, so closeFiles leaves the flag at 1, and that keeps the
    // node shut although it now exists.
    closeFiles(env, nullptr);
    EXPECT_EQ(gyro_open_flag, 1);
    EXPECT_EQ(getGyroscopeInfo(env, nullptr), -1);
    EXPECT_EQ(isGyroscopeExist(env, nullptr), 1);
    getGyroscopeInfoData(env, nullptr);
    // The Java fields are written even without a node, and then they hold 0.
    EXPECT_EQ(jvm.staticInts().at("gyroscopeX"), 0);
    EXPECT_EQ(simdev_open_attempts("/dev/gyro"), 1);
}

TEST_F(ProbeTest, GyroscopeMissingFieldIsLoggedAndNothingPending) {
    simdev_add_device("/dev/gyro");
    jvm.missingFields.insert("gyroscopeY");
    getGyroscopeInfoData(env, nullptr);
    // Not even gyroscopeX is written, though its field exists: one missing field means no partial
    // reading reaches Java.
    EXPECT_TRUE(jvm.staticInts().empty());
    EXPECT_TRUE(log.contains("gyroscope: static int field gyroscopeY not found"));
}

// ---- camera sensor identity ----

TEST_F(ProbeTest, CameraIsThereWhenAnyOfItsNodesIs) {
    EXPECT_EQ(getCameraInfo(env, nullptr, 0), -1);
    // The number in a node's name is not the camera's id: /dev/video1 makes camera 0 present and
    // leaves camera 1 missing.
    simdev_add_device("/dev/video1");
    EXPECT_EQ(getCameraInfo(env, nullptr, 0), 0);
    EXPECT_EQ(getCameraInfo(env, nullptr, 1), -1);
    simdev_add_device("/dev/msm_camera/config1");
    EXPECT_EQ(getCameraInfo(env, nullptr, 1), 0);
    // Tested once, by the first call; the second stopped at config1.
    EXPECT_EQ(simdev_access_calls("/dev/msm_camera/msm_camera1"), 1);
    // Earlier calls for camera 0 may have tested this node already, so the check below compares
    // with this count. Ids 2 and -1 must be refused without testing it again.
    const int before = simdev_access_calls("/dev/msm_camera/config0");
    EXPECT_EQ(getCameraInfo(env, nullptr, 2), -1);
    EXPECT_EQ(getCameraInfo(env, nullptr, -1), -1);
    EXPECT_EQ(simdev_access_calls("/dev/msm_camera/config0"), before);
    EXPECT_TRUE(lines().empty());
}

struct Record {
    // The size counts: reply sends sizeof bytes, so the driver's record is 68 bytes, and text may
    // fill it to the last one with no zero.
    char bytes[68];
};

TEST_F(ProbeTest, SensorNameIsTheRecordsLeadingText) {
    const char* node = "/dev/msm_camera/msm_camera1";
    simdev_add_device(node);
    Record r{};
    // 67 letters plus the zero that r{} left in the last byte make the longest name that still has
    // its own terminator.
    std::memset(r.bytes, 'N', 67);
    reply(node, 0x80046D01, r);
    EXPECT_EQ(text(getCamSensorInfo(env, nullptr, 1)), std::string(67, 'N'));
    std::memset(r.bytes, 'Q', 68);  // no zero inside the record: the whole record
    reply(node, 0x80046D01, r);
    EXPECT_EQ(text(getCamSensorInfo(env, nullptr, 1)), std::string(68, 'Q'));
    // strcpy writes 9 characters and a zero and leaves the Qs of the previous record behind them,
    // so this also checks that reading stops at the first zero.
    std::strcpy(r.bytes, "ov\xFFsensor");  // not modified UTF-8: the bad byte becomes '?'
    reply(node, 0x80046D01, r);
    EXPECT_EQ(text(getCamSensorInfo(env, nullptr, 1)), "ov?sensor");
    EXPECT_EQ(simdev_opens(node), 3);
    // The node is opened and closed within each query; no descriptor is kept between calls as the
    // proximity probe does.
    EXPECT_EQ(simdev_closes(node), 3);
    EXPECT_EQ(simdev_last_open_flags(node) & O_ACCMODE, O_RDWR);
}

TEST_F(ProbeTest, SensorQueryErrors) {
    const char* node = "/dev/msm_camera/msm_camera0";
    EXPECT_EQ(text(getCamSensorInfo(env, nullptr, -1)), "query error");
    EXPECT_EQ(lines(), (Strings{"getCamSensorInfo -1\n", "sensor open  ERROR\n"}));
    EXPECT_EQ(text(getCamSensorInfo(env, nullptr, 0)), "query error");  // missing
    EXPECT_EQ(simdev_open_attempts(node), 2);
    simdev_add_device(node);
    simdev_reject(node, 0x80046D01, 1);
    log.clear();
    EXPECT_EQ(text(getCamSensorInfo(env, nullptr, 0)), "query error");
    // Every failure gives Java the same text. The log tells a node that did not open from a
    // request the driver rejected.
    EXPECT_EQ(lines(), (Strings{"getCamSensorInfo 0\n", "ioctl ERROR\n"}));
    // A rejected request must still close the node it opened.
    EXPECT_EQ(simdev_closes(node), 1);
}

// ---- NV item 114 ----

TEST_F(ProbeTest, NvReadBlanksZeroAndHighBytesWithinTheReply) {
    // The zero and the 0xFF lie inside the reported length of 5, so both turn into spaces and the
    // text runs on to C. Without that it would end at AB.
    const uint8_t bytes[] = {'A', 'B', 0, 0xFF, 'C'};
    qvrpcsim_script_read(bytes, sizeof bytes, 5);
    EXPECT_EQ(readNv114(env, nullptr), JNI_TRUE);
    EXPECT_EQ(jvm.staticTexts().at("m_nv114"), "AB  C");
    const QvrpcCall call = qvrpcsim_last_call();
    EXPECT_EQ(call.event, 7);
    EXPECT_EQ(call.input_length, 0);
    EXPECT_EQ(call.reply_length_in, 0);
}

TEST_F(ProbeTest, NvReadReplyLengthsOutsideTheAreaSkipTheBlanks) {
    const uint8_t bytes[] = {'A', 'B', 0, 'C'};
    // The last argument is the reply length reported, apart from the bytes delivered. 0 and 101
    // both count as outside the area, so nothing is blanked and the text ends at the zero: AB.
    qvrpcsim_script_read(bytes, sizeof bytes, 0);
    readNv114(env, nullptr);
    EXPECT_EQ(jvm.staticTexts().at("m_nv114"), "AB");
    qvrpcsim_script_read(bytes, sizeof bytes, 101);
    readNv114(env, nullptr);
    EXPECT_EQ(jvm.staticTexts().at("m_nv114"), "AB");
    // The empty result shows that the AB of the read before does not linger.
    qvrpcsim_script_read(nullptr, 0, 0);
    readNv114(env, nullptr);
    EXPECT_EQ(jvm.staticTexts().at("m_nv114"), "");
}

TEST_F(ProbeTest, NvWriteSendsTheRecord) {
    jstring abc = env->NewStringUTF("abc");
    EXPECT_EQ(writeNv114(env, nullptr, abc, 2, 3), JNI_TRUE);
    QvrpcCall call = qvrpcsim_last_call();
    EXPECT_EQ(call.event, 11);
    // One byte of index, one byte of length, then the text: 2 + 3 = 5.
    EXPECT_EQ(call.input_length, 5);
    // The literal is split because a, b and c are hex digits and would be taken into the \x03
    // escape.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(call.input), 5), std::string("\x02\x03"
                                                                               "abc",
                                                                               5));
    EXPECT_EQ(call.reply_length_in, 0);
    EXPECT_EQ(call.reply_byte_in, 0);

    EXPECT_EQ(writeNv114(env, nullptr, abc, 258, 3), JNI_TRUE);
    // 258 is 0x102, so 0x02 is sent; an index too large for a byte is cut and not refused.
    EXPECT_EQ(qvrpcsim_last_call().input[0], 2);  // low 8 bits of the index

    EXPECT_EQ(writeNv114(env, nullptr, abc, 0, 6), JNI_TRUE);  // past the string: zeros, length + 2
    call = qvrpcsim_last_call();
    EXPECT_EQ(call.input_length, 8);
    // The explicit length is needed because the record starts with a zero byte, at which a plain C
    // string would already end.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(call.input), 8), std::string("\x00\x06"
                                                                               "abc\0\0\0",
                                                                               8));
    env->DeleteLocalRef(abc);
}

TEST_F(ProbeTest, NvWriteRefusals) {
    jstring abc = env->NewStringUTF("abc");
    const int calls = qvrpcsim_calls();
    // -1 is refused as an index and as a length, and 101 as a length. The check comes before the
    // call, so the count of calls must not move.
    EXPECT_EQ(writeNv114(env, nullptr, abc, -1, 3), JNI_FALSE);
    EXPECT_EQ(writeNv114(env, nullptr, abc, 0, -1), JNI_FALSE);
    EXPECT_EQ(writeNv114(env, nullptr, abc, 0, 101), JNI_FALSE);
    EXPECT_EQ(qvrpcsim_calls(), calls);  // nothing sent
    // A result of 2 counts as failure just as 0 does, so testing the result for non-zero would not
    // be enough.
    for (int result : {0, 2}) {
        qvrpcsim_script_write_result(result);
        EXPECT_EQ(writeNv114(env, nullptr, abc, 0, 3), JNI_FALSE) << result;
    }
    env->DeleteLocalRef(abc);
}

// ---- board, NFC and battery ----

struct BoardCase {
    const char* what;
    std::string appInfo;
    std::string expected;
};

TEST_F(ProbeTest, BoardIdIsTheLineAfterTheTag) {
    // A line that merely begins with board_id counts as the tag, so board_id_extra makes X the
    // value. A value of 60 letters is cut to 49. In the last case 0xC3 opens a two-byte sequence
    // that the bracket cannot complete, so that byte alone becomes a question mark.
    const BoardCase cases[] = {
        {"value after the tag", "vendor\nboard_id\nBRD-07\nother\n", "BRD-07"},
        {"tag as a prefix", "board_id_extra\nX\n", "X"},
        {"nothing after the tag", "board_id\n", ""},
        {"no tag", "vendor\nmodel\n", ""},
        {"long value cut at 49", "board_id\n" + std::string(60, 'v') + "\n", std::string(49, 'v')},
        {"not modified UTF-8", "board_id\nB\xC3(\n", "B?("},
    };
    for (const BoardCase& c : cases) {
        file("/proc/app_info", c.appInfo);
        EXPECT_EQ(text(readBoardID(env, nullptr)), c.expected) << c.what;
    }
    simdev_remove("/proc/app_info");
    // A missing file gives the same empty text as a file without the tag.
    EXPECT_EQ(text(readBoardID(env, nullptr)), "");
}

TEST_F(ProbeTest, NfcIsTheFirstLineUnlessItIsAnError) {
    // The line break stays part of the NFC text, unlike the board id, which loses it. An nfc_error
    // line gives the same empty text as an empty file.
    const std::pair<std::string, std::string> cases[] = {
        {"OK\nmore\n", "OK\n"},
        {"nfc_error: no response\n", ""},
        {"", ""},
    };
    for (const auto& [content, expected] : cases) {
        file("/proc/pn544/pn544_mmi", content);
        EXPECT_EQ(text(readNFC(env, nullptr)), expected) << content;
    }
    simdev_remove("/proc/pn544/pn544_mmi");
    log.clear();
    EXPECT_EQ(text(readNFC(env, nullptr)), "");
    EXPECT_EQ(lines(), (Strings{"read readNFC", "fopen nfc Error"}));
}

TEST_F(ProbeTest, BatteryNumbersComeFromTheirFiles) {
    file("/sys/class/power_supply/battery/temp", "285\n");
    file("/sys/class/power_supply/battery/voltage_max_design", "4350000\n");
    // Leading blanks are skipped, the sign is taken and reading stops at the letter a, which
    // leaves -12.
    file("/sys/class/power_supply/battery/voltage_min_design", "  -12abc");
    EXPECT_EQ(getBatteryTemp(env, nullptr), 285);
    EXPECT_EQ(getBatteryResult(env, nullptr), 0);
    EXPECT_EQ(getBatteryMaxDesignVoltage(env, nullptr), 4350000);
    EXPECT_EQ(getBatteryMinDesignVoltage(env, nullptr), -12);
    // Of the 19 digits only the first 15 are read, so the expected value is built from those 15.
    file("/sys/class/power_supply/battery/voltage_max_design", "1234567890123456789\n");
    EXPECT_EQ(getBatteryMaxDesignVoltage(env, nullptr), std::atoi("123456789012345"));
}

TEST_F(ProbeTest, BatteryFailures) {
    const char* temp = "/sys/class/power_supply/battery/temp";
    // getBatteryTemp answers 0 on failure, which is also a possible reading. getBatteryResult is
    // the one that tells them apart: 0 when the file can be read, -1 when not.
    EXPECT_EQ(getBatteryResult(env, nullptr), -1);
    EXPECT_EQ(getBatteryTemp(env, nullptr), 0);
    EXPECT_TRUE(log.contains(std::string("Could not open '") + temp + "'"));
    file(temp, "");
    // An empty file can still be read, so the result is 0 although there is no number in it.
    EXPECT_EQ(getBatteryResult(env, nullptr), 0);
    EXPECT_EQ(getBatteryTemp(env, nullptr), 0);
    simdev_add_unreadable_file(temp);
    EXPECT_EQ(getBatteryResult(env, nullptr), -1);
    EXPECT_EQ(getBatteryTemp(env, nullptr), 0);
}

TEST_F(ProbeTest, ReadFromFileKeepsOneByteForTheTerminator) {
    const char* temp = "/sys/class/power_supply/battery/temp";
    char buffer[8];
    file(temp, "1234\n\n");
    // The file has 6 bytes, but both trailing line breaks are dropped and not counted, so 4 is
    // returned.
    EXPECT_EQ(readFromFile(temp, buffer, 8), 4);
    EXPECT_STREQ(buffer, "1234");
    file(temp, "12345678");
    // An 8-byte buffer takes 7 characters of the 8, and the last place goes to the zero.
    EXPECT_EQ(readFromFile(temp, buffer, 8), 7);
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_EQ(readFromFile(nullptr, buffer, 8), -1);
    // The two reads that opened the file each closed it; the null path is refused with nothing to
    // close.
    EXPECT_EQ(simdev_closes(temp), 2);
}

// ---- lights module ----

std::vector<light_state_t> states(const char* name) {
    light_state_t out[16];
    const std::size_t n = lightsim_states(name, out, 16);
    // As with sent, the count is capped so that the range cannot run past the 16 entries of the
    // array.
    return std::vector<light_state_t>(out, out + std::min<std::size_t>(n, 16));
}

TEST_F(ProbeTest, LightsAreSetThroughTheTableOfTheirHandle) {
    const jint handle = init_native_test(env, nullptr);
    ASSERT_GT(handle, 0);
    // The cast is needed because 0xFFFFFFFF does not fit a signed jint; the light's color comes
    // back with the same 32 bits. Light 0 is the backlight and 4 the notifications, following the
    // order of names in the next test.
    setLight_native_test(env, nullptr, handle, 0, static_cast<jint>(0xFFFFFFFF), 0, 0, 0, 0);
    setLight_native_test(env, nullptr, handle, 4, 0x00FF00, 1, 500, 250, 1);
    ASSERT_EQ(states("backlight").size(), 1u);
    EXPECT_EQ(states("backlight")[0].color, 0xFFFFFFFFu);
    EXPECT_EQ(states("backlight")[0].flashMode, 0);
    EXPECT_EQ(states("backlight")[0].brightnessMode, 0);
    // at(0) throws when nothing was recorded, where [0] would read past the end of an empty
    // vector.
    const light_state_t n = states("notifications").at(0);
    EXPECT_EQ(n.color, 0x00FF00u);
    EXPECT_EQ(n.flashMode, 1);
    EXPECT_EQ(n.flashOnMS, 500);
    EXPECT_EQ(n.flashOffMS, 250);
    EXPECT_EQ(n.brightnessMode, 1);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProbeTest, LightsOutsideTheTableDoNothing) {
    // The table has six lights, 0 to 5, so 6 is the first index past its end. The bad handles are
    // zero, a negative one and one not handed out yet.
    const jint handle = init_native_test(env, nullptr);
    for (jint light : {6, -1, 100})
        setLight_native_test(env, nullptr, handle, light, 1, 0, 0, 0, 0);
    for (jint bad : {0, -1, handle + 1000})
        setLight_native_test(env, nullptr, bad, 0, 1, 0, 0, 0, 0);
    for (const char* name :
         {"backlight", "keyboard", "buttons", "battery", "notifications", "attention"}) {
        EXPECT_TRUE(states(name).empty()) << name;
    }
}

TEST_F(ProbeTest, AbsentLightOrModuleLeavesEmptySlots) {
    // The light has to be absent before init_native_test, because a table keeps the lights it
    // found when it was made.
    lightsim_set_light_present("attention", 0);
    const jint handle = init_native_test(env, nullptr);
    setLight_native_test(env, nullptr, handle, 5, 1, 0, 0, 0, 0);
    setLight_native_test(env, nullptr, handle, 1, 2, 0, 0, 0, 0);
    EXPECT_TRUE(states("attention").empty());
    EXPECT_EQ(states("keyboard").size(), 1u);

    lightsim_set_module_present(0);
    const jint none = init_native_test(env, nullptr);
    EXPECT_GT(none, handle);  // every call makes a new table
    setLight_native_test(env, nullptr, none, 1, 3, 0, 0, 0, 0);
    // Still the one state set through the older table: the write through the empty table was
    // dropped.
    EXPECT_EQ(states("keyboard").size(), 1u);
}

// The handle is an id, not an address cut to 32 bits: an older handle still
// reaches its own table after newer ones are made.
TEST_F(ProbeTest, EachHandleKeepsItsOwnTable) {
    // This table is made while the attention light is present and keeps it, even after the light
    // is marked absent for the second table.
    const jint first = init_native_test(env, nullptr);
    lightsim_set_light_present("attention", 0);
    const jint second = init_native_test(env, nullptr);
    EXPECT_EQ(second, first + 1);
    setLight_native_test(env, nullptr, second, 5, 1, 0, 0, 0, 0);
    EXPECT_TRUE(states("attention").empty());
    setLight_native_test(env, nullptr, first, 5, 7, 0, 0, 0, 0);
    ASSERT_EQ(states("attention").size(), 1u);
    EXPECT_EQ(states("attention")[0].color, 7u);
}

}  // namespace
}  // namespace probetest
