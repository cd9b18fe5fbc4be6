/*
 * Turns named string arguments into request bytes and response bytes into named values, both
 * driven by one static table of commands. An entry gives the command's code, its exact response
 * size, its arguments in wire order and its fields by offset. A caller finds the entry by name,
 * passes it to buildRequest, and passes the same entry to decode with the answer, because the code
 * and size checked there come from it. No bytes are sent or received here. Failures come back as
 * an empty optional with the reason in error.
 */
#include "station/catalog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace station {

namespace {

using A = Arg;
using F = Field;

// The common shapes.
std::vector<FieldSpec> status() {
    return {{"result", F::Result, 4, 0}};
}
// The value starts at byte 5, right after the byte where status() has its result; that byte is not
// decoded here.
std::vector<FieldSpec> value32() {
    return {{"value", F::I32, 5, 0}};
}
// The pointer is stored, not the characters, so the name must live as long as the table; the
// callers pass literals.
std::vector<FieldSpec> inByte5(const char* name) {
    return {{name, F::Result, 5, 0}};
}
// The axes sit at the same offsets either way; compass only adds the signed byte 4 in front of
// them.
std::vector<FieldSpec> axes(bool compass) {
    std::vector<FieldSpec> f;
    if (compass) f.push_back({"compass", F::Result, 4, 0});
    f.push_back({"x", F::I32, 5, 0});
    f.push_back({"y", F::I32, 9, 0});
    f.push_back({"z", F::I32, 13, 0});
    return f;
}
// These axes are 16 bits wide, so they lie 2 bytes apart, not 4 as in axes().
std::vector<FieldSpec> gyro() {
    return {{"present", F::Result, 4, 0},
            {"x", F::I16, 5, 0},
            {"y", F::I16, 7, 0},
            {"z", F::I16, 9, 0}};
}

// The commands that use it list it first, which puts its byte right behind the 4-byte request
// header.
const ArgSpec kSwitch{"switch", A::Switch, false};

}  // namespace

// Built on the first call and kept until the program ends, so pointers into it stay valid. The
// order of an entry's arguments is their order in the request. Field offsets count from the start
// of the response, header included. Each field must end within the entry's size, because decode
// checks only the total size and then reads at the offset: the 17-byte mac at offset 5 ends at 22,
// well inside 53.
const std::vector<CommandSpec>& catalog() {
    static const std::vector<CommandSpec> all = {
        {"CheckIOInterface", 0xFF97, 36, {}, {{"start_result", F::Result, 6, 0}}},
        {"GetCheckIOInterface",
         0xFF98,
         36,
         {{"_", A::Pad, true}, {"sim", A::U8, true}},
         {{"sd_result", F::Result, 5, 0}, {"sim_result", F::Result, 6, 0}}},
        {"GetBatteryTemp",
         0xFFA9,
         40,
         {},
         {{"result", F::Result, 4, 0}, {"temperature", F::I32, 5, 0}}},
        {"Setvibrator", 0xFF84, 36, {kSwitch, {"value", A::U32, true}}, status()},
        {"TurnOnLCDBackLight", 0xFF78, 36, {kSwitch}, status()},
        {"LCDBackLightLevel", 0xFF79, 36, {{"level", A::U16, false}}, status()},
        {"TurnOnIndicatorLight", 0xFF7A, 36, {kSwitch, {"value", A::U32, true}}, status()},
        {"TrunONKeyboardLed",
         0xFF7B,
         36,
         {kSwitch, {"first", A::U16, true}, {"second", A::U16, true}},
         status()},
        {"TurnOnCameraFlash",
         0xFF7E,
         36,
         {{"mode", A::U8, false}, {"level", A::U16, true}},
         status()},
        {"TurnOnSensor", 0xFF80, 36, {kSwitch, {"sensor", A::U8, false}}, status()},
        {"GetIRValue", 0xFF81, 40, {}, value32()},
        {"TurnOnCamera", 0xFF7C, 36, {kSwitch, {"camera", A::U8, true}}, status()},
        {"CaptureImage", 0xFF9C, 36, {}, status()},
        {"GetEarphoneState", 0xFF85, 36, {}, inByte5("state")},
        {"GetFmState", 0xFFDF, 36, {}, inByte5("state")},
        {"SwitchFMRadio", 0xFF95, 36, {{"value", A::U8, false}}, status()},
        {"FMSearchFrequency", 0xFF96, 36, {{"frequency", A::U32, false}}, status()},
        {"DisplayPattern", 0xFF76, 36, {{"pattern", A::U32, false}}, status()},
        {"DisplayAppointPattern", 0xFFC3, 36, {{"pattern", A::Text, false}}, status()},
        {"CompassSelfCalibrateTest", 0xFF82, 36, {}, status()},
        {"SetWifiStatus", 0xFF8D, 36, {kSwitch}, status()},
        {"StartMMIService", 0xFF75, 36, {}, status()},
        {"PlayMusic", 0xFFA5, 36, {{"path", A::Text, false}}, status()},
        {"SetSpeakerOutType", 0xFFA6, 36, {{"type", A::U8, false}}, status()},
        {"SetMicInType", 0xFFA7, 36, {{"type", A::U8, false}, {"text", A::Text, true}}, status()},
        {"BlueToothContrl", 0xFF87, 36, {kSwitch}, status()},
        {"StartScreenTest", 0xFFCA, 36, {kSwitch, {"screen", A::U8, true}}, status()},
        {"GetPressKeyValue", 0xFF9A, 42, {}, {{"keys", F::Keys, 5, 8}}},
        {"StartKeyTest", 0xFFB1, 36, {}, status()},
        {"StopKeyTest", 0xFFCD, 36, {}, status()},
        {"StartDisplayTest", 0xFFB3, 36, {}, status()},
        {"StopDisplayTest", 0xFF77, 36, {}, status()},
        {"StartBluetoothDiscovery", 0xFF88, 36, {}, status()},
        {"GetSearchBTMac", 0xFF89, 53, {}, {{"mac", F::Text, 5, 17}}},
        {"StartGravityTest", 0xFFCF, 36, {kSwitch, {"argument", A::U8, true}}, status()},
        {"GetGSensorOrientationData", 0xFF92, 48, {}, axes(true)},
        {"GetGSensorMagneticData", 0xFFB5, 48, {}, axes(false)},
        {"GetGSensorAccelerometerData", 0xFF91, 48, {}, axes(false)},
        {"SwitchNfc", 0xFF93, 36, {kSwitch}, status()},
        {"GetNFCState", 0xFF94, 68, {}, {{"state", F::Text, 5, 32}}},
        {"ConnectWifiAP", 0xFF8E, 36, {{"ssid", A::Text, false}}, status()},
        {"GetConnectAPInfo",
         0xFF8F,
         45,
         {},
         {{"rssi", F::I32, 5, 0}, {"rate_channel", F::I32, 9, 0}}},
        {"StopService", 0xFFC1, 36, {}, status()},
        {"StopMusic", 0xFFB6, 36, {}, status()},
        {"GetSlipState", 0xFF9B, 36, {}, inByte5("state")},
        {"StartResiScreenTest", 0xFFB8, 36, {}, status()},
        {"SearchTargetMac", 0xFFBA, 36, {{"mac", A::Text, false}}, status()},
        {"SearchTargetResult", 0xFFBB, 36, {}, status()},
        {"StopRecord", 0xFFBC, 36, {}, status()},
        {"SetLoopTest",
         0xFFBD,
         36,
         {{"a", A::U8, false}, {"b", A::U8, false}, {"c", A::U8, false}},
         status()},
        {"StartLCDLightTest", 0xFFBE, 36, {}, status()},
        {"StopLCDLightTest", 0xFFC0, 36, {}, status()},
        {"GetApproachValue", 0xFFC2, 40, {}, value32()},
        {"GetEnvironmentValue", 0xFFC4, 40, {}, value32()},
        {"GetGyroscopeValue", 0xFFC5, 42, {}, gyro()},
        {"GetGyroscopeValueStatic", 0xFFC9, 42, {}, gyro()},
        {"SetCameraParameters",
         0xFFC6,
         36,
         {{"a", A::U8, false}, {"b", A::U8, false}, {"c", A::U8, false}, {"d", A::U8, false}},
         status()},
        {"GetCameraSupportPixel",
         0xFFC7,
         37,
         {},
         {{"supported", F::U8, 4, 0}, {"pixel", F::U8, 5, 0}}},
        {"StartPreview", 0xFFC8, 36, {}, status()},
        {"SetVolume", 0xFFCB, 36, {{"volume", A::U8, false}}, status()},
        {"GetMaxVolume", 0xFFCC, 37, {}, inByte5("value")},
        {"GetSensorType", 0xFFED, 67, {}, {{"type", F::Text, 5, 30}}},
        {"SetAudioLoop",
         0xFFA8,
         36,
         {{"a", A::U8, false},
          {"b", A::U8, false},
          {"c", A::U8, false},
          {"d", A::U8, false},
          {"e", A::U8, false}},
         status()},
        {"StopAudioTest", 0xFF99, 36, {}, status()},
        {"GetScreenTestResult", 0xFFA4, 36, {{"screen", A::U8, false}}, status()},
        {"qvdiag_open_sdcard_file",
         0xFF9D,
         40,
         {{"selector", A::U8, false}, {"path", A::Text, false}},
         {{"status", F::U8, 4, 0}}},
        {"qvdiag_read_sdcard_file",
         0xFF9E,
         2010,
         {},
         {{"status", F::U8, 4, 0}, {"moredata", F::U8, 5, 0}, {"datalen", F::U32, 6, 0}}},
        {"qvdiag_write_sdcard_file",
         0xFF9F,
         36,
         {{"selector", A::U8, false}, {"data", A::Data, false}},
         status()},
        {"qvdiag_delete_sdcard_file", 0xFFA0, 36, {{"path", A::Text, false}}, status()},
        {"qvdiag_close_sdcard_file", 0xFFA1, 36, {}, status()},
    };
    return all;
}

// The match is exact and case-sensitive, against the spelling in the table. Returns null for an
// unknown name; otherwise the entry belongs to the table and must not be freed.
const CommandSpec* findCommand(const std::string& name) {
    for (const CommandSpec& c : catalog()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

std::string Value::show() const {
    return isText ? text : std::to_string(number);
}

Value Value::ofNumber(std::string name, int64_t n) {
    Value v;
    v.name = std::move(name);
    v.number = n;
    return v;
}

// Without isText, show() would print the number, 0, instead of the text.
Value Value::ofText(std::string name, std::string text) {
    Value v;
    v.name = std::move(name);
    v.isText = true;
    v.text = std::move(text);
    return v;
}

// The code goes low byte first: 0xFF97 gives 4B C9 97 FF. decode expects the same order in bytes 2
// and 3 of the response.
Bytes header(uint16_t code) {
    return Bytes{0x4B, 201, static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)};
}

// Needs 4 readable bytes; 01 02 03 04 gives 0x04030201. The top byte is widened to unsigned before
// the shift, since a value of 0x80 or more would otherwise reach the sign bit of an int.
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string hex(const Bytes& b) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < b.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", b[i]);
        if (i) out += ' ';
        out += buf;
    }
    return out;
}

namespace {

// Base 0 takes the notation from the text: "0x10" is 16, "010" is octal 8, "10" is 10. The whole
// text must be a number, so "12x" is refused. On failure out keeps its old value.
bool parseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

// Lowest byte first; bits above the given count are dropped. 0x1234 in 2 bytes gives 34 12.
void put(Bytes& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Texts go to the handler zero-terminated; the longest a request can carry.
constexpr std::size_t kMaxText = 1000;
// Counts decoded bytes, so the argument itself may be up to 4000 hex digits.
constexpr std::size_t kMaxData = 2000;

}  // namespace

// Works in two passes: the first refuses names the command does not have, the second walks the
// spec and appends each argument's bytes. The request thus follows the table's order, whatever
// order the map has. On failure the partly built request is dropped.
std::optional<Bytes> buildRequest(const CommandSpec& cmd,
                                  const std::map<std::string, std::string>& args,
                                  std::string& error) {
    Bytes req = header(cmd.code);
    for (const auto& [name, value] : args) {
        bool known = false;
        // A pad has a name in the table, but a caller may not set it.
        for (const ArgSpec& a : cmd.args) known = known || (name == a.name && a.type != Arg::Pad);
        if (!known) {
            error = std::string(cmd.name) + " has no argument '" + name + "'";
            return std::nullopt;
        }
    }
    for (const ArgSpec& a : cmd.args) {
        auto it = args.find(a.name);
        // Handled before the lookup, so a pad is a zero byte and never reports a missing argument.
        // It holds the place in front of later arguments: in GetCheckIOInterface it puts sim at
        // byte 5.
        if (a.type == Arg::Pad) {
            req.push_back(0);
            continue;
        }
        if (it == args.end() && !a.optional) {
            error = std::string(cmd.name) + ": missing argument '" + a.name + "'";
            return std::nullopt;
        }
        // An absent optional argument goes on as an empty value and still takes its full width as
        // zeros, which keeps later arguments in place. Setvibrator with only switch=on ends in 01
        // 00 00 00 00, 9 bytes in all. A number given as an empty string also becomes 0.
        const std::string v = it != args.end() ? it->second : "";
        int64_t n = 0;
        const std::string bad = std::string(cmd.name) + ": argument '" + a.name + "' ";
        switch (a.type) {
            case Arg::U8:
            case Arg::Switch: {
                // A copy, so that the error below quotes what the user typed. Only a switch knows
                // on and off, but it takes any other byte value as well.
                std::string s = v;
                if (a.type == Arg::Switch && (s == "on" || s == "off")) s = s == "on" ? "1" : "0";
                if (!s.empty() && !parseNumber(s, 0, 255, n)) {
                    error = bad + "must be a byte, 0 to 255 (got '" + v + "')";
                    return std::nullopt;
                }
                put(req, static_cast<uint64_t>(n), 1);
                break;
            }
            case Arg::U16:
                if (!v.empty() && !parseNumber(v, 0, 65535, n)) {
                    error = bad + "must be 0 to 65535 (got '" + v + "')";
                    return std::nullopt;
                }
                put(req, static_cast<uint64_t>(n), 2);
                break;
            case Arg::U32:
                // The range joins signed and unsigned 32-bit numbers, so both -1 and 4294967295
                // are accepted.
                if (!v.empty() && !parseNumber(v, INT32_MIN, UINT32_MAX, n)) {
                    error = bad + "must be a 32-bit number (got '" + v + "')";
                    return std::nullopt;
                }
                // The mask keeps the low 32 bits of a negative number: -1 goes out as FF FF FF FF.
                put(req, static_cast<uint64_t>(n) & 0xFFFFFFFFu, 4);
                break;
            case Arg::Text:
                if (v.size() > kMaxText || v.find('\0') != std::string::npos) {
                    error = bad + "is longer than " + std::to_string(kMaxText) + " bytes";
                    return std::nullopt;
                }
                req.insert(req.end(), v.begin(), v.end());
                // The terminator comes on top of the limit, so a text of 1000 bytes adds 1001. An
                // empty text still adds this one byte.
                req.push_back(0);
                break;
            case Arg::Data: {
                Bytes data;
                // Two digits make a byte, so an odd count is refused before anything is parsed.
                bool ok = v.size() % 2 == 0;
                for (std::size_t i = 0; ok && i < v.size(); i += 2) {
                    int64_t byte = 0;
                    // The 0x prefix makes each pair hex, so "10" is 16. It also keeps out a sign
                    // or a space within a pair, which strtoll would accept at the start of a
                    // number. A bad pair ends the loop, and the data is dropped below.
                    ok = parseNumber("0x" + v.substr(i, 2), 0, 255, byte);
                    data.push_back(static_cast<uint8_t>(byte));
                }
                if (!ok) {
                    error = bad + "must be hex bytes (got '" + v + "')";
                    return std::nullopt;
                }
                if (data.size() > kMaxData) {
                    error = bad + "holds more than " + std::to_string(kMaxData) + " bytes";
                    return std::nullopt;
                }
                // The data is preceded by its length in 4 bytes: "0aff" goes out as 02 00 00 00 0A
                // FF.
                put(req, data.size(), 4);
                req.insert(req.end(), data.begin(), data.end());
                break;
            }
            // Pads were dealt with before the switch; the case is here so that the switch names
            // each Arg.
            case Arg::Pad:
                break;
        }
    }
    return req;
}

// Judges by the first byte alone, so it can be asked before the length or the command is known.
// Empty means the response is not one of these three errors, not that it is valid.
std::string errorReplyName(const Bytes& response) {
    if (response.empty()) return "";
    switch (response[0]) {
        case 0x13:
            return "bad command (0x13)";
        case 0x14:
            return "bad parameters (0x14)";
        case 0x15:
            return "bad length (0x15)";
        default:
            return "";
    }
}

// The fields come back in the table's order, one Value for each. A result field that reports a
// failure on the phone is still a decoded value here; judging it is left to the caller.
std::optional<std::vector<Value>> decode(const CommandSpec& cmd, const Bytes& response,
                                         std::string& error) {
    // Asked first, because an error reply would also fail the check below and then be reported
    // only as an unexpected response.
    const std::string named = errorReplyName(response);
    if (!named.empty()) {
        error = "the phone answered " + named;
        return std::nullopt;
    }
    // The size is compared first, so the bytes indexed after it exist; the smallest size in the
    // table is 36. It must match exactly, and a longer response is refused too.
    if (response.size() != cmd.size || response[0] != 0x4B ||
        (response[2] | response[3] << 8) != cmd.code) {
        error = "unexpected response for " + std::string(cmd.name) + ": " + hex(response);
        return std::nullopt;
    }
    std::vector<Value> out;
    for (const FieldSpec& f : cmd.fields) {
        Value v;
        v.name = f.name;
        const uint8_t* p = response.data() + f.offset;
        switch (f.type) {
            case Field::Result:
                // Signed, so 0xFF reads as -1; a U8 field would give 255.
                v.number = static_cast<int8_t>(p[0]);
                break;
            case Field::U8:
                v.number = p[0];
                break;
            case Field::U32:
                v.number = le32(p);
                break;
            case Field::I32:
                // The same four FF bytes give -1 here and 4294967295 as U32.
                v.number = static_cast<int32_t>(le32(p));
                break;
            case Field::I16:
                // FE FF gives -2; the cast to 16 bits brings the sign back.
                v.number = static_cast<int16_t>(p[0] | p[1] << 8);
                break;
            case Field::Text: {
                // Ends at the first zero byte or at the field's width, so a text that fills its
                // field needs no terminator.
                std::size_t n = 0;
                while (n < f.width && p[n] != 0) ++n;
                v.isText = true;
                v.text.assign(reinterpret_cast<const char*>(p), n);
                break;
            }
            case Field::Keys:
                v.isText = true;
                // Shows each byte of the field in decimal with spaces between, zeros included: 3 0
                // 0 0 0 0 0 0.
                for (int i = 0; i < f.width; ++i) v.text += (i ? " " : "") + std::to_string(p[i]);
                break;
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace station
