// The request length rule of every command, written out here rather than taken
// from the rows they are derived from, and what each handler does at the edge
// of its rule: the shortest request it takes, and one byte less refused with
// the bad-length reply before anything reaches Java.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "diag/response.h"
#include "tests/diag/diag_fixture.h"

namespace diagtest {
namespace {

using protocol::Rule;

// One row per command. Every count and position starts at byte 0 of the request, so the 4-byte
// header is included. A field left out stays 0, and that 0 is compared too: a row without textAt
// says the derived rule has textAt 0.
struct RuleCase {
    const char* name;  // the handler's, as its log lines say it
    uint16_t code;
    Rule::Kind kind;
    uint16_t bytes = 0;        // Bytes, BytesText, Chunk; OnSwitch: when switched off
    uint16_t bytesWhenOn = 0;  // OnSwitch
    uint16_t textAt = 0;       // Text, BytesText
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RuleCase. Without it a failing case would be printed as the raw bytes of the struct.
inline void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

// Each code may stand here once only, and each name becomes part of a test name, so names must be
// unique and made of letters, digits and underscores. Example: GetCheckIOInterface with 6 means
// the header plus two payload bytes, 4 and 5.
const RuleCase kRules[] = {
    // ---- nothing past the header ----
    {"CheckIOInterface", 0xFF97, Rule::Header},
    {"GetBatteryTemp", 0xFFA9, Rule::Header},
    {"GetIRValue", 0xFF81, Rule::Header},
    {"CaptureImage", 0xFF9C, Rule::Header},
    {"GetEarphoneState", 0xFF85, Rule::Header},
    {"GetFmState", 0xFFDF, Rule::Header},
    {"CompassSelfCalibrateTest", 0xFF82, Rule::Header},
    {"StartMMIService", 0xFF75, Rule::Header},
    {"GetPressKeyValue", 0xFF9A, Rule::Header},
    {"StartKeyTest", 0xFFB1, Rule::Header},
    {"StopKeyTest", 0xFFCD, Rule::Header},
    {"StartDisplayTest", 0xFFB3, Rule::Header},
    {"StopDisplayTest", 0xFF77, Rule::Header},
    {"StartBluetoothDiscovery", 0xFF88, Rule::Header},
    {"GetSearchBTMac", 0xFF89, Rule::Header},
    {"GetGSensorOrientationData", 0xFF92, Rule::Header},
    {"GetGSensorMagneticData", 0xFFB5, Rule::Header},
    {"GetGSensorAccelerometerData", 0xFF91, Rule::Header},
    {"GetNFCState", 0xFF94, Rule::Header},
    {"GetConnectAPInfo", 0xFF8F, Rule::Header},
    {"StopService", 0xFFC1, Rule::Header},
    {"StopMusic", 0xFFB6, Rule::Header},
    {"GetSlipState", 0xFF9B, Rule::Header},
    {"StartResiScreenTest", 0xFFB8, Rule::Header},
    {"SearchTargetResult", 0xFFBB, Rule::Header},
    {"StopRecord", 0xFFBC, Rule::Header},
    {"StartLCDLightTest", 0xFFBE, Rule::Header},
    {"StopLCDLightTest", 0xFFC0, Rule::Header},
    {"GetApproachValue", 0xFFC2, Rule::Header},
    {"GetEnvironmentValue", 0xFFC4, Rule::Header},
    {"GetGyroscopeValue", 0xFFC5, Rule::Header},
    {"GetGyroscopeValueStatic", 0xFFC9, Rule::Header},
    {"GetCameraSupportPixel", 0xFFC7, Rule::Header},
    {"StartPreview", 0xFFC8, Rule::Header},
    {"GetMaxVolume", 0xFFCC, Rule::Header},
    {"GetSensorType", 0xFFED, Rule::Header},
    {"StopAudioTest", 0xFF99, Rule::Header},
    {"qvdiag_read_sdcard_file", 0xFF9E, Rule::Header},
    {"qvdiag_close_sdcard_file", 0xFFA1, Rule::Header},

    // ---- bytes 0 to n-1 ----
    {"GetCheckIOInterface", 0xFF98, Rule::Bytes, 6},
    {"TurnOnLCDBackLight", 0xFF78, Rule::Bytes, 5},
    {"LCDBackLightLevel", 0xFF79, Rule::Bytes, 6},
    {"TurnOnSensor", 0xFF80, Rule::Bytes, 6},
    {"SwitchFMRadio", 0xFF95, Rule::Bytes, 5},
    {"FMSearchFrequency", 0xFF96, Rule::Bytes, 8},
    {"DisplayPattern", 0xFF76, Rule::Bytes, 8},
    {"SetWifiStatus", 0xFF8D, Rule::Bytes, 5},
    {"SetSpeakerOutType", 0xFFA6, Rule::Bytes, 5},
    {"BlueToothContrl", 0xFF87, Rule::Bytes, 5},
    {"StartScreenTest", 0xFFCA, Rule::Bytes, 6},
    {"SwitchNfc", 0xFF93, Rule::Bytes, 5},
    {"SetLoopTest", 0xFFBD, Rule::Bytes, 7},
    {"SetCameraParameters", 0xFFC6, Rule::Bytes, 8},
    {"SetVolume", 0xFFCB, Rule::Bytes, 5},
    {"SetAudioLoop", 0xFFA8, Rule::Bytes, 9},
    {"GetScreenTestResult", 0xFFA4, Rule::Bytes, 5},

    // ---- byte 4 a switch: more bytes only when it is 1 ----
    {"Setvibrator", 0xFF84, Rule::OnSwitch, 5, 9},
    {"TurnOnIndicatorLight", 0xFF7A, Rule::OnSwitch, 5, 9},
    {"TrunONKeyboardLed", 0xFF7B, Rule::OnSwitch, 5, 9},
    {"TurnOnCamera", 0xFF7C, Rule::OnSwitch, 5, 6},
    {"StartGravityTest", 0xFFCF, Rule::OnSwitch, 5, 6},

    // ---- byte 4 the flash mode; mode 2 reads the level at 5-6 ----
    {"TurnOnCameraFlash", 0xFF7E, Rule::FlashMode},

    // ---- a zero-terminated text ----
    {"DisplayAppointPattern", 0xFFC3, Rule::Text, 0, 0, 4},
    {"PlayMusic", 0xFFA5, Rule::Text, 0, 0, 4},
    {"ConnectWifiAP", 0xFF8E, Rule::Text, 0, 0, 4},
    {"SearchTargetMac", 0xFFBA, Rule::Text, 0, 0, 4},
    {"qvdiag_delete_sdcard_file", 0xFFA0, Rule::Text, 0, 0, 4},

    // ---- fixed bytes, then a text ----
    {"SetMicInType", 0xFFA7, Rule::BytesText, 5, 0, 5},
    {"qvdiag_open_sdcard_file", 0xFF9D, Rule::BytesText, 5, 0, 5},

    // ---- a 32-bit length ending at byte n-1, then as many bytes ----
    {"qvdiag_write_sdcard_file", 0xFF9F, Rule::Chunk, 9},
};

// What the library keeps of a command's row: its copy of the rule, its answer size.
const Kolvane::diag::HandlerRow* rowOf(uint16_t code) {
// The table include expands this once per command, giving one array element each. It is undefined
// again right after, because CoverEveryCommand gives the same macro another body.
#define DIAG_COMMAND(name, ...) Kolvane::diag::cmd::name,
    // Static, since the caller gets a pointer into this array and keeps using it after the return.
    static const Kolvane::diag::HandlerRow rows[] = {
#include "protocol/commands.inc"
    };
#undef DIAG_COMMAND
    for (const Kolvane::diag::HandlerRow& r : rows) {
        if (r.code == code) return &r;
    }
    // Null for a code the table lacks; both parameterised tests assert on it before they read the
    // row.
    return nullptr;
}

// One request at the edge of a rule: taken, or refused with this line.
struct Edge {
    // Shown in the failure trace together with the request in hex.
    std::string what;
    Bytes payload;     // after the header
    std::string line;  // empty: taken
};

// The log counts the whole request, so the header's 4 bytes are added back. GetCheckIOInterface
// one byte short has a payload of 1 and logs "(5 bytes)".
std::string refusedLine(const RuleCase& c, const char* why, std::size_t payloadBytes) {
    return std::string(c.name) + ": " + why + " (" + std::to_string(payloadBytes + 4) +
           " bytes), answered as bad length\n";
}

// Zeros up to byte n-1 of the request (n counts the header), byte 4 set when there is one.
Bytes upTo(std::size_t n, std::optional<uint8_t> byte4 = std::nullopt) {
    // The comparison keeps the unsigned subtraction from wrapping: n of 4 or less gives an empty
    // payload, n of 6 gives two bytes.
    Bytes b(n > 4 ? n - 4 : 0, 0);
    // Byte 4 of the request is index 0 of the payload.
    if (byte4 && !b.empty()) b[0] = *byte4;
    return b;
}

constexpr const char* kTooShort = "request too short for its fields";
constexpr const char* kNoZero = "text without its terminating zero";

// Turns a rule into concrete requests on both sides of its limit. The expected log line also tells
// which of the checks refused the request, not just that one did.
std::vector<Edge> edgesOf(const RuleCase& c) {
    std::vector<Edge> out;
    const auto taken = [&](std::string what, Bytes payload) {
        out.push_back({std::move(what), std::move(payload), ""});
    };
    const auto refused = [&](std::string what, Bytes payload, const char* why) {
        // Built before the payload is moved away on the next line, as it needs the size.
        std::string line = refusedLine(c, why, payload.size());
        out.push_back({std::move(what), std::move(payload), std::move(line)});
    };
    switch (c.kind) {
        // The header alone is the shortest request there is, so this kind has no refused edge.
        case Rule::Header:
            taken("header only", {});
            break;
        case Rule::Bytes:
            taken("shortest", upTo(c.bytes));
            refused("one byte short", upTo(c.bytes - 1u), kTooShort);
            break;
        case Rule::OnSwitch:
            // Only the value 1 counts as on. 2 and 0xFF are here so that a handler testing for
            // "not zero" would fail by asking for the longer request.
            for (uint8_t off : {uint8_t{0}, uint8_t{2}, uint8_t{0xFF}}) {
                taken("off " + std::to_string(off) + ", switch byte only", upTo(c.bytes, off));
            }
            refused("no switch", upTo(c.bytes - 1u), kTooShort);
            taken("on, shortest", upTo(c.bytesWhenOn, 1));
            // With 5 and 9 this is an 8-byte request, long enough when off but refused when on.
            // With 5 and 6 it is 5 bytes, the very length taken above with the switch off.
            refused("on, one byte short", upTo(c.bytesWhenOn - 1u, 1), kTooShort);
            break;
        case Rule::FlashMode:
            // Mode 3 shows that the level is tied to mode 2 itself, not to every mode from 2 up.
            for (uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
                taken("mode " + std::to_string(mode) + ", mode byte only", {mode});
            }
            refused("no mode", {}, kTooShort);
            taken("mode 2 with its level", {2, 0x10, 0x00});
            refused("mode 2, level cut", {2, 0x10}, kTooShort);
            break;
        case Rule::Text: {
            // With textAt 4 nothing precedes the text, so the empty text is a single zero at byte
            // 4, a 5-byte request.
            Bytes empty = upTo(c.textAt);
            empty.push_back(0);
            taken("empty text", empty);
            refused("no text", upTo(c.textAt), kNoZero);
            Bytes open = upTo(c.textAt);
            open.insert(open.end(), {'a', 'b'});
            refused("text without its zero", open, kNoZero);
            break;
        }
        case Rule::BytesText: {
            Bytes empty = upTo(c.bytes);
            // Room up to and including byte textAt, less the header. With 5 and 5 the payload is 2
            // bytes: the field at byte 4 and the text's zero at byte 5.
            empty.resize(c.textAt + 1u - 4u, 0);
            taken("fields and an empty text", empty);
            // All fields are there, so the complaint must be about the text; the next edge cuts a
            // field and must get the other reason.
            refused("fields, no text", upTo(c.bytes), kNoZero);
            refused("a field short", upTo(c.bytes - 1u), kTooShort);
            Bytes open = upTo(c.textAt);
            open.insert(open.end(), {'a', 'b'});
            refused("text without its zero", open, kNoZero);
            break;
        }
        case Rule::Chunk: {
            // The length takes the last 4 bytes before byte n. With n = 9 it is bytes 5 to 8 of
            // the request, index 1 in the payload.
            const std::size_t lengthAt = c.bytes - 4u - 4u;  // in the payload
            taken("empty chunk", upTo(c.bytes));
            refused("length cut", upTo(c.bytes - 1u), kTooShort);
            Bytes three = upTo(c.bytes);
            // The length is little-endian, so setting its lowest byte alone makes it 3.
            three[lengthAt] = 3;
            three.insert(three.end(), {'a', 'b', 'c'});
            taken("a chunk of 3", three);
            // Leaves the length at 3 with two bytes behind it: 11 bytes in all, where 12 were
            // taken.
            three.pop_back();
            refused("a chunk of 3, one byte missing", three,
                    "chunk longer than the bytes after byte 9");
            break;
        }
    }
    return out;
}

// WithParamInterface rather than TestWithParam, because DiagTest already brings in testing::Test.
class RequestRule : public DiagTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RequestRule, IsTheRuleWrittenHere) {
    const RuleCase& c = GetParam();
    const Kolvane::diag::HandlerRow* row = rowOf(c.code);
    ASSERT_NE(row, nullptr) << "no row for " << std::hex << c.code;
    EXPECT_STREQ(row->name, c.name);
    const Rule* rule = &row->rule;
    EXPECT_EQ(rule->kind, c.kind);
    EXPECT_EQ(rule->bytes, c.bytes);
    EXPECT_EQ(rule->bytesWhenOn, c.bytesWhenOn);
    EXPECT_EQ(rule->textAt, c.textAt);
}

TEST_P(RequestRule, HandlerTakesTheShortestAndRefusesOneByteLess) {
    const RuleCase& c = GetParam();
    const Kolvane::diag::HandlerRow* row = rowOf(c.code);
    ASSERT_NE(row, nullptr);
    bindPhone();
    for (const Edge& e : edgesOf(c)) {
        SCOPED_TRACE(e.what + ": " + hex(request(c.code, e.payload)));
        // Calls and log lines are cleared for each edge, so the checks below see this request's
        // alone.
        jvm.clearRecords();
        log.clear();
        const Bytes req = request(c.code, e.payload);
        const Bytes rsp = callHandler(req);
        const Strings lines = diagLines();
        if (e.line.empty()) {
            ASSERT_FALSE(rsp.empty());
            EXPECT_EQ(rsp[0], protocol::kSubsysCommand) << hex(rsp);
            // A taken request gets the full answer size of its row, whatever its own length was.
            EXPECT_EQ(rsp.size(), row->size);
            // Other lines are allowed here; a taken request may log, only not a refusal.
            for (const std::string& l : lines) {
                EXPECT_EQ(l.find("answered as bad length"), std::string::npos) << l;
            }
        } else {
            EXPECT_EQ(hex(rsp), hex(errorReply(protocol::kErrorBadLength, req)));
            // The streamed part is evaluated only on failure, when there is a first call to show.
            EXPECT_TRUE(jvm.calls().empty()) << calls().front();
            ASSERT_FALSE(lines.empty());
            // Only the last line is compared, so a handler may log others before it refuses.
            EXPECT_EQ(lines.back(), e.line);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, RequestRule, ::testing::ValuesIn(kRules),
                         [](const auto& p) { return std::string(p.param.name); });

// Every command of the table has its rule written above.
TEST(RequestRules, CoverEveryCommand) {
#define DIAG_COMMAND(name, ...) protocol::commands::name.code,
    const uint16_t codes[] = {
#include "protocol/commands.inc"
    };
#undef DIAG_COMMAND
    for (uint16_t code : codes) {
        // 0 means a command without a rule here, 2 a code written twice. The opposite slip, a rule
        // whose code is no command, shows up as a null row in the tests above.
        const auto n = std::count_if(std::begin(kRules), std::end(kRules),
                                     [code](const RuleCase& c) { return c.code == code; });
        EXPECT_EQ(n, 1) << std::hex << code;
    }
}

}  // namespace
}  // namespace diagtest
