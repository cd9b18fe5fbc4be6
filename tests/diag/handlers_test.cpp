// Every handler of the file transfer and the sensor, key and battery groups,
// byte for byte: the request, what Java answers, the whole response, the calls.
#include "sim/devices/devices_sim.h"
#include "tests/diag/diag_fixture.h"

namespace diagtest {
namespace {

// Runs requests through the handlers and compares complete replies, Java calls and log lines. The
// two TEST_P bodies here serve the tables of this file and those of commands_test.cpp: one scripts
// Java's answers from a row and checks reply and calls, the other expects a refusal without a
// call. The remaining tests cover what a row cannot express, such as an unbound Java object, a
// null request, the simulated sensor device and the log text. Reply buffers come filled with
// kPoison from the fixture, so a byte that a handler leaves unset shows up in the comparison.
std::vector<jbyte> pattern(std::size_t n) {
    std::vector<jbyte> out(n);
    // The values run 3, 10, 17 and so on and wrap as bytes: index 18 gives 129, stored as -127.
    // Neighbours always differ, so data copied to a shifted position does not compare equal.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<jbyte>(i * 7 + 3);
    return out;
}

// Puts file data into an expected read reply. Byte 4 is the status, byte 5 the more-data answer,
// bytes 6 to 9 the length, and the data starts at byte 10, so five bytes fill 10 to 14. The copy
// has no bounds check, unlike Expect::set: for a reply of 2010 bytes the data may be at most 2000
// long.
Bytes withData(Expect e, const std::vector<jbyte>& data) {
    Bytes b = e.bytes();
    std::copy(data.begin(), data.end(), b.begin() + 10);
    return b;
}

// The script fields are, in order, number answers, text answers, the key array and the bytes a
// file read delivers. Results are narrowed to their field: 65536 + 5 becomes 5 in a 16-bit
// gyroscope axis, and key 0x141 becomes 0x41, with the ninth key dropped. Opening a file gives
// status 3 for a non-zero answer. Reading gives status 4 for a count of -1 or 2001, outside the
// 2000-byte chunk, and then neither length nor data is filled in. An empty response stands for the
// 0x15 error reply.
const Case kCases[] = {
    // ---- status responses: switch rule, byte 5 passed on, result byte ----
    {"TurnOnSensor_on",
     request(0xFF80, {1, 3}),
     {{{"TurnOnSensor", 7}}},
     Expect(0xFF80, 36).set(4, {7}).bytes(),
     {"TurnOnSensor(3)"}},
    {"TurnOnSensor_off0",
     request(0xFF80, {0, 3}),
     {{{"TurnOffSensor", 1}}},
     Expect(0xFF80, 36).set(4, {1}).bytes(),
     {"TurnOffSensor(3)"}},
    {"TurnOnSensor_off2",
     request(0xFF80, {2, 255}),
     {},
     Expect(0xFF80, 36).bytes(),
     {"TurnOffSensor(255)"}},
    {"TurnOnSensor_offFF",
     request(0xFF80, {0xFF, 0}),
     {{{"TurnOffSensor", -1}}},
     Expect(0xFF80, 36).set(4, {0xFF}).bytes(),
     {"TurnOffSensor(0)"}},
    {"TurnOnSensor_extraBytesIgnored",
     request(0xFF80, {1, 4, 9, 9, 9}),
     {},
     Expect(0xFF80, 36).bytes(),
     {"TurnOnSensor(4)"}},
    {"StartGravityTest_start",
     request(0xFFCF, {1, 200}),
     {{{"StartGravityTest", 0x1FF}}},
     Expect(0xFFCF, 36).set(4, {0xFF}).bytes(),
     {"StartGravityTest(200)"}},
    {"StartGravityTest_stopIgnoresByte5",
     request(0xFFCF, {0, 200}),
     {{{"StopGravityTest", 256}}},
     Expect(0xFFCF, 36).set(4, {0}).bytes(),
     {"StopGravityTest()"}},
    {"StartGravityTest_stopWithoutByte5",
     request(0xFFCF, {2}),
     {{{"StopGravityTest", 2}}},
     Expect(0xFFCF, 36).set(4, {2}).bytes(),
     {"StopGravityTest()"}},
    {"CompassSelfCalibrateTest",
     request(0xFF82),
     {{{"CompassSelfCalibrateTest", 1}}},
     Expect(0xFF82, 36).set(4, {1}).bytes(),
     {"CompassSelfCalibrateTest()"}},
    {"StartKeyTest",
     request(0xFFB1, {5, 5}),
     {{{"StartKeyTest", 1}}},
     Expect(0xFFB1, 36).set(4, {1}).bytes(),
     {"StartKeyTest()"}},
    {"StopKeyTest",
     request(0xFFCD),
     {{{"StopKeyTest", -1}}},
     Expect(0xFFCD, 36).set(4, {0xFF}).bytes(),
     {"StopKeyTest()"}},

    // ---- value layout ----
    {"GetIRValue",
     request(0xFF81),
     {{{"GetIRValue", 0x12345678}}},
     Expect(0xFF81, 40).set(5, {0x78, 0x56, 0x34, 0x12}).bytes(),
     {"GetIRValue()"}},
    {"GetApproachValue_negative",
     request(0xFFC2),
     {{{"GetApproachValue", -2}}},
     Expect(0xFFC2, 40).set(5, {0xFE, 0xFF, 0xFF, 0xFF}).bytes(),
     {"GetApproachValue()"}},
    {"GetEnvironmentValue",
     request(0xFFC4),
     {{{"GetEnvironmentValue", 300}}},
     Expect(0xFFC4, 40).set(5, {0x2C, 0x01, 0, 0}).bytes(),
     {"GetEnvironmentValue()"}},
    {"GetBatteryTemp",
     request(0xFFA9),
     {{{"GetBatteryResult", 1}, {"GetBatteryTemp", -5}}},
     Expect(0xFFA9, 40).set(4, {1}).set(5, {0xFB, 0xFF, 0xFF, 0xFF}).bytes(),
     {"GetBatteryResult()", "GetBatteryTemp()"}},

    // ---- three axes ----
    {"GetGSensorOrientationData",
     request(0xFF92),
     {{{"CheckCompassSupport", 1},
       {"GetSensorData_Orientation_X", 1},
       {"GetSensorData_Orientation_Y", -1},
       {"GetSensorData_Orientation_Z", 0x01020304}}},
     Expect(0xFF92, 48)
         .set(4, {1})
         .set(5, {1, 0, 0, 0})
         .set(9, {0xFF, 0xFF, 0xFF, 0xFF})
         .set(13, {4, 3, 2, 1})
         .bytes(),
     {"CheckCompassSupport()", "GetSensorData_Orientation_X()", "GetSensorData_Orientation_Y()",
      "GetSensorData_Orientation_Z()"}},
    {"GetGSensorMagneticData",
     request(0xFFB5),
     {{{"GetSensorData_Magnetic_X", 10},
       {"GetSensorData_Magnetic_Y", 20},
       {"GetSensorData_Magnetic_Z", 30}}},
     Expect(0xFFB5, 48).set(5, {10, 0, 0, 0}).set(9, {20, 0, 0, 0}).set(13, {30, 0, 0, 0}).bytes(),
     {"GetSensorData_Magnetic_X()", "GetSensorData_Magnetic_Y()", "GetSensorData_Magnetic_Z()"}},
    {"GetGSensorAccelerometerData",
     request(0xFF91),
     {{{"GetSensorData_Accelerometer_X", -100}, {"GetSensorData_Accelerometer_Z", 981}}},
     Expect(0xFF91, 48).set(5, {0x9C, 0xFF, 0xFF, 0xFF}).set(13, {0xD5, 0x03, 0, 0}).bytes(),
     {"GetSensorData_Accelerometer_X()", "GetSensorData_Accelerometer_Y()",
      "GetSensorData_Accelerometer_Z()"}},

    // ---- gyroscope: 16-bit values, axes read whatever byte 4 says ----
    {"GetGyroscopeValue",
     request(0xFFC5),
     {{{"IsGyroscopeExist", 1}, {"GetGyroscopeValue", -2}}},
     Expect(0xFFC5, 42).set(4, {1}).set(5, {0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF}).bytes(),
     {"IsGyroscopeExist()", "GetGyroscopeValue(1)", "GetGyroscopeValue(2)",
      "GetGyroscopeValue(3)"}},
    {"GetGyroscopeValueStatic_noGyroscope",
     request(0xFFC9),
     {{{"IsGyroscopeExist", 0}, {"GetGyroscopeValueStatic", 65536 + 5}}},
     Expect(0xFFC9, 42).set(5, {5, 0, 5, 0, 5, 0}).bytes(),
     {"IsGyroscopeExist()", "GetGyroscopeValueStatic(1)", "GetGyroscopeValueStatic(2)",
      "GetGyroscopeValueStatic(3)"}},

    // ---- slip state and keys ----
    {"GetSlipState",
     request(0xFF9B),
     {{{"GetSlipState", 0x101}}},
     Expect(0xFF9B, 36).set(5, {1}).bytes(),
     {"GetSlipState()"}},
    {"GetPressKeyValue",
     request(0xFF9A),
     {{}, {}, std::vector<jint>{0x141, 2, 3, 4, 5, 6, 7, 8, 9}},
     Expect(0xFF9A, 42).set(5, {0x41, 2, 3, 4, 5, 6, 7, 8}).bytes(),
     {"GetPressKeyValue()"}},
    {"GetPressKeyValue_noArray",
     request(0xFF9A),
     {},
     Expect(0xFF9A, 42).bytes(),
     {"GetPressKeyValue()"}},

    // ---- file transfer: bytes 0-3 as allocated, unwritten bytes left alone ----
    {"open_success",
     request(0xFF9D, {1, 's', 'd', '/', 'a', 0}),
     {},
     Expect(0xFF9D, 40).bytes(),
     {"openPhoneFile(1,\"sd/a\")"}},
    {"open_failure",
     request(0xFF9D, {0, 'x', 0}),
     {{{"openPhoneFile", 7}}},
     Expect(0xFF9D, 40).set(4, {3}).bytes(),
     {"openPhoneFile(0,\"x\")"}},
    {"open_pathAfterSelectorOnly",
     request(0xFF9D, {0x41, 'p', 0, 'z', 0}),
     {},
     Expect(0xFF9D, 40).bytes(),
     {"openPhoneFile(65,\"p\")"}},
    {"read_someBytes",
     request(0xFF9E, {9, 9, 9}),
     {{{"hasMoreData", 1}, {"readFileDataFromPhone", 5}}, {}, {}, pattern(5)},
     withData(Expect(0xFF9E, 2010).set(5, {1}).set(6, {5, 0, 0, 0}), pattern(5)),
     {"hasMoreData()", "readFileDataFromPhone(1,[2000])"}},
    {"read_zeroBytes",
     request(0xFF9E),
     {{{"readFileDataFromPhone", 0}}},
     Expect(0xFF9E, 2010).bytes(),
     {"hasMoreData()", "readFileDataFromPhone(0,[2000])"}},
    {"read_fullChunk",
     request(0xFF9E),
     {{{"readFileDataFromPhone", 2000}}, {}, {}, pattern(2000)},
     withData(Expect(0xFF9E, 2010).set(6, {0xD0, 0x07, 0, 0}), pattern(2000)),
     {"hasMoreData()", "readFileDataFromPhone(0,[2000])"}},
    {"read_failure",
     request(0xFF9E),
     {{{"hasMoreData", 1}, {"readFileDataFromPhone", -1}}, {}, {}, pattern(100)},
     Expect(0xFF9E, 2010).set(4, {4}).set(5, {1}).bytes(),
     {"hasMoreData()", "readFileDataFromPhone(1,[2000])"}},
    {"read_countAboveTheChunk",
     request(0xFF9E),
     {{{"readFileDataFromPhone", 2001}}, {}, {}, pattern(2000)},
     Expect(0xFF9E, 2010).set(4, {4}).bytes(),
     {"hasMoreData()", "readFileDataFromPhone(0,[2000])"}},
    {"write_chunk",
     request(0xFF9F, {2, 3, 0, 0, 0, 'a', 'b', 'c'}),
     {{{"writeFileToPhone", 3}}},
     Expect(0xFF9F, 36).set(4, {3}).bytes(),
     {"writeFileToPhone(2,3,[3])"}},
    {"write_empty",
     request(0xFF9F, {2, 0, 0, 0, 0}),
     {},
     Expect(0xFF9F, 36).bytes(),
     {"writeFileToPhone(2,0,[0])"}},
    // Bytes 5-8 read little-endian: 01 01 00 00 is 257; read the other way it
    // would be far longer than the request.
    {"write_lengthLittleEndian",
     [] {
         Bytes b{0, 1, 1, 0, 0};
         // The five bytes in front are the selector and the length. Adding exactly 257 makes the
         // chunk end where the request ends, so this is also the largest length the request can
         // carry.
         b.resize(b.size() + 257, 'x');
         return request(0xFF9F, b);
     }(),
     {{{"writeFileToPhone", 0}}},
     Expect(0xFF9F, 36).bytes(),
     {"writeFileToPhone(0,257,[257])"}},
    // And 00 00 01 01, 257 read big-endian, is too long.
    {"write_lengthNotBigEndian",
     [] {
         // Read little-endian, these length bytes give 0x01010000, or 16842752, far more than the
         // 257 bytes that follow, so the request is refused. A big-endian reader would accept it
         // and call Java.
         Bytes b{0, 0, 0, 1, 1};
         b.resize(b.size() + 257, 'x');
         return request(0xFF9F, b);
     }(),
     {},
     Bytes(),
     {}},
    {"delete",
     request(0xFFA0, {'s', 'd', '/', 'b', 0}),
     {{{"deleteFileInPhone", -1}}},
     Expect(0xFFA0, 36).set(4, {0xFF}).bytes(),
     {"deleteFileInPhone(\"sd/b\")"}},
    {"close",
     request(0xFFA1, {7}),
     {{{"closeFileInPhone", 1}}},
     Expect(0xFFA1, 36).set(4, {1}).bytes(),
     {"closeFileInPhone()"}},
};

// The Java object must be bound, or each call would answer -1 and the script would have no effect.
// The calls are compared with their arguments and in order, so asking for the battery temperature
// before the battery result would fail even with the same reply bytes.
TEST_P(Handler, AnswersByteForByte) {
    const Case& c = GetParam();
    bindPhone();
    apply(c.script);
    // The refusal reply depends on the request alone, so a row can leave its response empty
    // instead of spelling it out.
    const Bytes expected = c.response.empty() ? errorReply(0x15, c.request) : c.response;
    const Bytes got = callHandler(c.request);
    EXPECT_EQ(hex(got), hex(expected));
    EXPECT_EQ(calls(), c.calls);
}

// The last argument names each test after its row, so a failure shows the row's name and not just
// its index.
INSTANTIATE_TEST_SUITE_P(Commands, Handler, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Without a Java object every operation answers -1: result bytes 0xFF, values all ones.
TEST_F(DiagTest, UnreachableJavaShowsAsAllOnes) {
    // This test leaves out bindPhone on purpose, because the handlers have to work without a Java
    // object.
    EXPECT_EQ(hex(callHandler(request(0xFF80, {1, 1}))),
              hex(Expect(0xFF80, 36).set(4, {0xFF}).bytes()));
    EXPECT_EQ(hex(callHandler(request(0xFFA9))),
              hex(Expect(0xFFA9, 40).set(4, {0xFF}).set(5, {0xFF, 0xFF, 0xFF, 0xFF}).bytes()));
    // The three axes are 16 bits wide, so -1 in each gives six bytes of 0xFF.
    EXPECT_EQ(hex(callHandler(request(0xFFC5))),
              hex(Expect(0xFFC5, 42).set(4, {0xFF}).set(5, Bytes(6, 0xFF)).bytes()));
    // The keys are an array and not a number, so a missing answer leaves their eight bytes at
    // zero, the same reply as when Java returns no array.
    EXPECT_EQ(hex(callHandler(request(0xFF9A))), hex(Expect(0xFF9A, 42).bytes()));
    // Here -1 has two effects: as the more-data answer it is stored in byte 5 as 0xFF, and as the
    // read count it is a failure and sets status 4. The length stays zero.
    EXPECT_EQ(hex(callHandler(request(0xFF9E))),
              hex(Expect(0xFF9E, 2010).set(4, {4}).set(5, {0xFF}).bytes()));
    // Not even a JNI environment is asked for, so the missing object is noticed before the VM is
    // touched.
    EXPECT_EQ(jvm.getEnvCalls(), 0);
}

// The log shows the 16-bit field and not Java's number: -2 is printed as 65534, and 65536 + 5 as
// 5. Only the lines of the static variant have a prefix, which tells the two commands apart.
TEST_F(DiagTest, GyroscopeAxesAreLoggedAsUnsigned) {
    bindPhone();
    jvm.intResults["GetGyroscopeValue"] = -2;
    jvm.intResults["GetGyroscopeValueStatic"] = 65536 + 5;
    callHandler(request(0xFFC5));
    callHandler(request(0xFFC9));
    EXPECT_EQ(diagLines(),
              (Strings{"rsp->x = 65534\n", "rsp->y = 65534\n", "rsp->z = 65534\n",
                       "Static-rsp->x = 5\n", "Static-rsp->y = 5\n", "Static-rsp->z = 5\n"}));
}

// This text comes from the simulated device and not from Java, so no Java object is bound.
TEST_F(DiagTest, SensorTypeIsTheDriversTextZeroPadded) {
    // Starts from an empty set of devices, so the first request really finds none and must answer
    // with zeros only.
    simdev_reset();
    EXPECT_EQ(hex(callHandler(request(0xFFED))), hex(Expect(0xFFED, 67).bytes()));  // no device
    simdev_add_device("/dev/proximity");
    // The array has 21 elements because the literal brings its own closing zero. Only the 20
    // letters are handed to the driver, so the reply cannot rely on a zero being delivered.
    const char twenty[21] = "ABCDEFGHIJKLMNOPQRST";
    simdev_set_reply("/dev/proximity", 0x8014A12F, twenty, 20);
    // The letters fill bytes 5 to 24, and bytes 25 to 66 must be zero.
    EXPECT_EQ(hex(callHandler(request(0xFFED))),
              hex(Expect(0xFFED, 67).set(5, Bytes(twenty, twenty + 20)).bytes()));
    // Takes the device away again so that other tests do not find it. The checks above are EXPECT,
    // which do not leave the test early, so this line is reached even after a mismatch.
    simdev_reset();
}

TEST_F(DiagTest, FileCommandsLogTheirSteps) {
    bindPhone();
    // The count and the fill belong together: two bytes are reported and two are delivered, which
    // gives the logged text hi and the length 2.
    jvm.intResults["readFileDataFromPhone"] = 2;
    jvm.readFill = {'h', 'i'};
    callHandler(request(0xFF9D, {0, 'f', 0}));
    callHandler(request(0xFF9E));
    callHandler(request(0xFFA1));
    EXPECT_EQ(
        diagLines(),
        (Strings{"qvdiag_open_sdcard_file() Enter\n", "Open sdcard file f success.\n",
                 "qvdiag_open_sdcard_file() Exit\n", "qvdiag_read_sdcard_file() Enter\n",
                 "qvdiag_read_sdcard_file() rsp->moredata:0\n",
                 "qvdiag_read_sdcard_file() rsp->data:hi\n",
                 "qvdiag_read_sdcard_file() read_num:2\n",
                 "qvdiag_read_sdcard_file() rsp->datalen:2\n", "qvdiag_read_sdcard_file() Exit\n",
                 "qvdiag_close_sdcard_file() Enter\n", "qvdiag_close_sdcard_file() Exit\n"}));
    // The second part compares a complete log again, so the lines of the first three commands must
    // go.
    log.clear();
    // A non-zero answer means that the open failed. The handler then logs the failure and no Exit
    // line, unlike the successful open above.
    jvm.intResults["openPhoneFile"] = 1;
    callHandler(request(0xFF9D, {0, 'g', 0}));
    EXPECT_EQ(diagLines(),
              (Strings{"qvdiag_open_sdcard_file() Enter\n", "Open sdcard file g fail.\n"}));
}

// ---- the failure paths: allocation, null request, bad requests ----

const char* nameOf(uint16_t code) {
    // The caller builds a std::string from the result, which must not be null, so each code it
    // loops over needs a case here.
    switch (code) {
        case 0xFF9D:
            return "qvdiag_open_sdcard_file";
        case 0xFF9E:
            return "qvdiag_read_sdcard_file";
        case 0xFF9F:
            return "qvdiag_write_sdcard_file";
        case 0xFFA0:
            return "qvdiag_delete_sdcard_file";
        case 0xFFA1:
            return "qvdiag_close_sdcard_file";
        default:
            return nullptr;
    }
}

// A null request has length 0, so the error reply is the single byte 20 with nothing behind it.
// The Java object is bound so that an empty call list proves the handlers stopped early.
TEST_F(DiagTest, NullRequestTakesTheAllocationFailurePathForOpenAndClose) {
    bindPhone();
    for (uint16_t code : {0xFF9D, 0xFFA1}) {
        log.clear();
        // The request built here only selects the handler by its code; with the second argument
        // true, callHandler passes a null pointer and length 0 in its place.
        EXPECT_EQ(hex(callHandler(request(code), true)), hex(Bytes{20}));
        EXPECT_EQ(diagLines().back(), std::string(nameOf(code)) + " diagpkt_alloc fail\n");
    }
    EXPECT_TRUE(jvm.calls().empty());
}

// Each handler that reads a field: too short, or a text without its zero.
const BadRequest kBadRequests[] = {
    {"TurnOnSensor_headerOnly", request(0xFF80)},
    {"TurnOnSensor_noSelector", request(0xFF80, {1})},
    {"StartGravityTest_headerOnly", request(0xFFCF)},
    {"StartGravityTest_startWithoutArgument", request(0xFFCF, {1})},
    {"open_noSelector", request(0xFF9D)},
    {"open_noPath", request(0xFF9D, {0})},
    {"open_pathWithoutZero", request(0xFF9D, {0, 'a', 'b'})},
    {"write_noLength", request(0xFF9F, {0, 1, 0, 0})},
    {"write_chunkLongerThanSent", request(0xFF9F, {0, 4, 0, 0, 0, 'a', 'b', 'c'})},
    {"write_hugeChunk", request(0xFF9F, {0, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})},
    {"delete_noPath", request(0xFFA0)},
    {"delete_pathWithoutZero", request(0xFFA0, {'a', 'b'})},
    {"headerCutShort", Bytes{0x4B, 201, 0x80, 0xFF}},
};

// Serves the refused requests of both test files. The reply is 0x15 followed by every byte
// received, whatever the length, so {0, 'a', 'b'} comes back whole behind its header.
TEST_P(Rejected, AnswersBadLengthAndCallsNothing) {
    bindPhone();
    const Bytes& req = GetParam().request;
    EXPECT_EQ(hex(callHandler(req)), hex(errorReply(0x15, req)));
    EXPECT_TRUE(jvm.calls().empty());
    const Strings lines = diagLines();
    ASSERT_FALSE(lines.empty());
    // Only a part of the last line is looked for, so one check fits all handlers whatever else
    // that line says.
    EXPECT_NE(lines.back().find("answered as bad length"), std::string::npos) << lines.back();
}

INSTANTIATE_TEST_SUITE_P(Requests, Rejected, ::testing::ValuesIn(kBadRequests),
                         [](const auto& p) { return std::string(p.param.name); });

// Both texts have their closing zero and pass the length check, but neither is Modified UTF-8: C3
// needs a continuation byte and 28 is none, and a sequence starting with F0 does not exist there.
// The operation then counts as answered with -1. Open turns that into its failure status 3, while
// delete passes it on as 0xFF.
TEST_F(DiagTest, InvalidTextReachesJavaAsNoCall) {
    bindPhone();
    EXPECT_EQ(hex(callHandler(request(0xFF9D, {0, 0xC3, 0x28, 0}))),
              hex(Expect(0xFF9D, 40).set(4, {3}).bytes()));
    EXPECT_EQ(hex(callHandler(request(0xFFA0, {0xF0, 0x9F, 0x98, 0x80, 0}))),
              hex(Expect(0xFFA0, 36).set(4, {0xFF}).bytes()));
    EXPECT_TRUE(jvm.calls().empty());
}

TEST_F(DiagTest, WriteHandsJavaTheChunkBytes) {
    bindPhone();
    // The selector is 1 and the length D0 07 00 00 is 0x07D0, or 2000, the same as the number of
    // bytes added below.
    Bytes payload{1, 0xD0, 0x07, 0, 0};
    // The values repeat every 253 bytes and not every 256, so a block that is repeated or moved by
    // a power of two does not compare equal.
    for (int i = 0; i < 2000; ++i) payload.push_back(static_cast<uint8_t>(i % 253));
    callHandler(request(0xFF9F, payload));
    // Exactly one call is required before its first element is read below.
    ASSERT_EQ(jvm.calls().size(), 1u);
    // Skips the selector and the four length bytes: Java must get the chunk alone. The row tables
    // show only the array's length, such as [257], so this is where its content is checked.
    EXPECT_EQ(jvm.calls()[0].bytes, std::vector<jbyte>(payload.begin() + 5, payload.end()));
}

}  // namespace
}  // namespace diagtest
