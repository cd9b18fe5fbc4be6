#include "station/core/catalog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace station {

namespace {

constexpr Retry kRead = Retry::Resend;
constexpr Retry kChange = Retry::Never;

// The common shapes.
std::vector<AnswerField> status() {
    return {{"result", FieldType::Result, 4, 0}};
}
std::vector<AnswerField> value32() {
    return {{"value", FieldType::I32, 5, 0}};
}
std::vector<AnswerField> inByte5(const char* name) {
    return {{name, FieldType::Result, 5, 0}};
}
std::vector<AnswerField> axes(bool compass) {
    std::vector<AnswerField> f;
    if (compass) f.push_back({"compass", FieldType::Result, 4, 0});
    f.push_back({"x", FieldType::I32, 5, 0});
    f.push_back({"y", FieldType::I32, 9, 0});
    f.push_back({"z", FieldType::I32, 13, 0});
    return f;
}
std::vector<AnswerField> gyro() {
    return {{"present", FieldType::Result, 4, 0},
            {"x", FieldType::I16, 5, 0},
            {"y", FieldType::I16, 7, 0},
            {"z", FieldType::I16, 9, 0}};
}

const Argument kSwitch{"switch", ArgType::Switch, false};

}  // namespace

const std::vector<Command>& catalog() {
    static const std::vector<Command> all = {
        {"CheckIOInterface", 0xFF97, 36, kChange, {}, {{"start_result", FieldType::Result, 6, 0}}},
        {"GetCheckIOInterface",
         0xFF98,
         36,
         kRead,
         {{"_", ArgType::Pad, true}, {"sim", ArgType::U8, true}},
         {{"sd_result", FieldType::Result, 5, 0}, {"sim_result", FieldType::Result, 6, 0}}},
        {"GetBatteryTemp",
         0xFFA9,
         40,
         kRead,
         {},
         {{"result", FieldType::Result, 4, 0}, {"temperature", FieldType::I32, 5, 0}}},
        {"Setvibrator", 0xFF84, 36, kChange, {kSwitch, {"value", ArgType::U32, true}}, status()},
        {"TurnOnLCDBackLight", 0xFF78, 36, kChange, {kSwitch}, status()},
        {"LCDBackLightLevel", 0xFF79, 36, kChange, {{"level", ArgType::U16, false}}, status()},
        {"TurnOnIndicatorLight",
         0xFF7A,
         36,
         kChange,
         {kSwitch, {"value", ArgType::U32, true}},
         status()},
        {"TrunONKeyboardLed",
         0xFF7B,
         36,
         kChange,
         {kSwitch, {"first", ArgType::U16, true}, {"second", ArgType::U16, true}},
         status()},
        {"TurnOnCameraFlash",
         0xFF7E,
         36,
         kChange,
         {{"mode", ArgType::U8, false}, {"level", ArgType::U16, true}},
         status()},
        {"TurnOnSensor", 0xFF80, 36, kChange, {kSwitch, {"sensor", ArgType::U8, false}}, status()},
        {"GetIRValue", 0xFF81, 40, kRead, {}, value32()},
        {"TurnOnCamera", 0xFF7C, 36, kChange, {kSwitch, {"camera", ArgType::U8, true}}, status()},
        {"CaptureImage", 0xFF9C, 36, kChange, {}, status()},
        {"GetEarphoneState", 0xFF85, 36, kRead, {}, inByte5("state")},
        {"GetFmState", 0xFFDF, 36, kRead, {}, inByte5("state")},
        {"SwitchFMRadio", 0xFF95, 36, kChange, {{"value", ArgType::U8, false}}, status()},
        {"FMSearchFrequency", 0xFF96, 36, kChange, {{"frequency", ArgType::U32, false}}, status()},
        {"DisplayPattern", 0xFF76, 36, kChange, {{"pattern", ArgType::U32, false}}, status()},
        {"DisplayAppointPattern",
         0xFFC3,
         36,
         kChange,
         {{"pattern", ArgType::Text, false}},
         status()},
        {"CompassSelfCalibrateTest", 0xFF82, 36, kChange, {}, status()},
        {"SetWifiStatus", 0xFF8D, 36, kChange, {kSwitch}, status()},
        {"StartMMIService", 0xFF75, 36, kChange, {}, status()},
        {"PlayMusic", 0xFFA5, 36, kChange, {{"path", ArgType::Text, false}}, status()},
        {"SetSpeakerOutType", 0xFFA6, 36, kChange, {{"type", ArgType::U8, false}}, status()},
        {"SetMicInType",
         0xFFA7,
         36,
         kChange,
         {{"type", ArgType::U8, false}, {"text", ArgType::Text, true}},
         status()},
        {"BlueToothContrl", 0xFF87, 36, kChange, {kSwitch}, status()},
        {"StartScreenTest",
         0xFFCA,
         36,
         kChange,
         {kSwitch, {"screen", ArgType::U8, true}},
         status()},
        {"GetPressKeyValue", 0xFF9A, 42, kChange, {}, {{"keys", FieldType::Keys, 5, 8}}},
        {"StartKeyTest", 0xFFB1, 36, kChange, {}, status()},
        {"StopKeyTest", 0xFFCD, 36, kChange, {}, status()},
        {"StartDisplayTest", 0xFFB3, 36, kChange, {}, status()},
        {"StopDisplayTest", 0xFF77, 36, kChange, {}, status()},
        {"StartBluetoothDiscovery", 0xFF88, 36, kChange, {}, status()},
        {"GetSearchBTMac", 0xFF89, 53, kRead, {}, {{"mac", FieldType::Text, 5, 17}}},
        {"StartGravityTest",
         0xFFCF,
         36,
         kChange,
         {kSwitch, {"argument", ArgType::U8, true}},
         status()},
        {"GetGSensorOrientationData", 0xFF92, 48, kRead, {}, axes(true)},
        {"GetGSensorMagneticData", 0xFFB5, 48, kRead, {}, axes(false)},
        {"GetGSensorAccelerometerData", 0xFF91, 48, kRead, {}, axes(false)},
        {"SwitchNfc", 0xFF93, 36, kChange, {kSwitch}, status()},
        {"GetNFCState", 0xFF94, 68, kRead, {}, {{"state", FieldType::Text, 5, 32}}},
        {"ConnectWifiAP", 0xFF8E, 36, kChange, {{"ssid", ArgType::Text, false}}, status()},
        {"GetConnectAPInfo",
         0xFF8F,
         45,
         kRead,
         {},
         {{"rssi", FieldType::I32, 5, 0}, {"rate_channel", FieldType::I32, 9, 0}}},
        {"StopService", 0xFFC1, 36, kChange, {}, status()},
        {"StopMusic", 0xFFB6, 36, kChange, {}, status()},
        {"GetSlipState", 0xFF9B, 36, kRead, {}, inByte5("state")},
        {"StartResiScreenTest", 0xFFB8, 36, kChange, {}, status()},
        {"SearchTargetMac", 0xFFBA, 36, kChange, {{"mac", ArgType::Text, false}}, status()},
        {"SearchTargetResult", 0xFFBB, 36, kRead, {}, status()},
        {"StopRecord", 0xFFBC, 36, kChange, {}, status()},
        {"SetLoopTest",
         0xFFBD,
         36,
         kChange,
         {{"a", ArgType::U8, false}, {"b", ArgType::U8, false}, {"c", ArgType::U8, false}},
         status()},
        {"StartLCDLightTest", 0xFFBE, 36, kChange, {}, status()},
        {"StopLCDLightTest", 0xFFC0, 36, kChange, {}, status()},
        {"GetApproachValue", 0xFFC2, 40, kRead, {}, value32()},
        {"GetEnvironmentValue", 0xFFC4, 40, kRead, {}, value32()},
        {"GetGyroscopeValue", 0xFFC5, 42, kRead, {}, gyro()},
        {"GetGyroscopeValueStatic", 0xFFC9, 42, kRead, {}, gyro()},
        {"SetCameraParameters",
         0xFFC6,
         36,
         kChange,
         {{"a", ArgType::U8, false},
          {"b", ArgType::U8, false},
          {"c", ArgType::U8, false},
          {"d", ArgType::U8, false}},
         status()},
        {"GetCameraSupportPixel",
         0xFFC7,
         37,
         kRead,
         {},
         {{"supported", FieldType::U8, 4, 0}, {"pixel", FieldType::U8, 5, 0}}},
        {"StartPreview", 0xFFC8, 36, kChange, {}, status()},
        {"SetVolume", 0xFFCB, 36, kChange, {{"volume", ArgType::U8, false}}, status()},
        {"GetMaxVolume", 0xFFCC, 37, kRead, {}, inByte5("value")},
        {"GetSensorType", 0xFFED, 67, kRead, {}, {{"type", FieldType::Text, 5, 30}}},
        {"SetAudioLoop",
         0xFFA8,
         36,
         kChange,
         {{"a", ArgType::U8, false},
          {"b", ArgType::U8, false},
          {"c", ArgType::U8, false},
          {"d", ArgType::U8, false},
          {"e", ArgType::U8, false}},
         status()},
        {"StopAudioTest", 0xFF99, 36, kChange, {}, status()},
        {"GetScreenTestResult", 0xFFA4, 36, kRead, {{"screen", ArgType::U8, false}}, status()},
        {"qvdiag_open_sdcard_file",
         0xFF9D,
         40,
         kChange,
         {{"selector", ArgType::U8, false}, {"path", ArgType::Text, false}},
         {{"status", FieldType::U8, 4, 0}}},
        {"qvdiag_read_sdcard_file",
         0xFF9E,
         2010,
         kChange,
         {},
         {{"status", FieldType::U8, 4, 0},
          {"moredata", FieldType::U8, 5, 0},
          {"datalen", FieldType::U32, 6, 0}}},
        {"qvdiag_write_sdcard_file",
         0xFF9F,
         36,
         kChange,
         {{"selector", ArgType::U8, false}, {"data", ArgType::Data, false}},
         status()},
        {"qvdiag_delete_sdcard_file",
         0xFFA0,
         36,
         kChange,
         {{"path", ArgType::Text, false}},
         status()},
        {"qvdiag_close_sdcard_file", 0xFFA1, 36, kChange, {}, status()},
    };
    return all;
}

const Command* findCommand(const std::string& name) {
    for (const Command& c : catalog()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

const Command& command(const char* name) {
    const Command* c = findCommand(name);
    if (c == nullptr) std::abort();  // a name of our own that the catalogue lost
    return *c;
}

std::string Value::show() const {
    return isText ? printable(text) : std::to_string(number);
}

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    char buf[8];
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7F) {
            if (c == '\\') out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence (no overlongs, surrogates or values past
        // U+10FFFF) is kept; anything else is shown byte by byte.
        std::size_t len = 0;
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len == 3) {
            ok = !(c == 0xE0 && p[i + 1] < 0xA0) && !(c == 0xED && p[i + 1] >= 0xA0);
        }
        if (ok && len == 4)
            ok = !(c == 0xF0 && p[i + 1] < 0x90) && !(c == 0xF4 && p[i + 1] >= 0x90);
        if (ok) {
            out.append(text, i, len);
            i += len;
            continue;
        }
        std::snprintf(buf, sizeof buf, "\\x%02X", c);
        out += buf;
        ++i;
    }
    return out;
}

Value Value::ofNumber(std::string name, int64_t n) {
    Value v;
    v.name = std::move(name);
    v.number = n;
    return v;
}

Value Value::ofText(std::string name, std::string text) {
    Value v;
    v.name = std::move(name);
    v.isText = true;
    v.text = std::move(text);
    return v;
}

Bytes header(uint16_t code) {
    return Bytes{0x4B, 201, static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)};
}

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

bool parseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        if (low >= 0) return false;
        at = 1;
    }
    int base = 10;
    if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at >= text.size()) return false;
    // Magnitudes up to 2^64 - 1 are read exactly, so nothing is capped on the way.
    uint64_t v = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        int d = 0;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            return false;
        }
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (negative) {
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        const int64_t s =
            v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
        if (s < low) return false;
        out = s;
        return true;
    }
    if (high < 0 || v > static_cast<uint64_t>(high)) return false;
    if (low > 0 && v < static_cast<uint64_t>(low)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

void fieldRange(FieldType type, int64_t& low, int64_t& high) {
    switch (type) {
        case FieldType::Result:
            low = INT8_MIN, high = INT8_MAX;
            return;
        case FieldType::U8:
            low = 0, high = UINT8_MAX;
            return;
        case FieldType::U32:
            low = 0, high = UINT32_MAX;
            return;
        case FieldType::I32:
            low = INT32_MIN, high = INT32_MAX;
            return;
        case FieldType::I16:
            low = INT16_MIN, high = INT16_MAX;
            return;
        case FieldType::Text:
        case FieldType::Keys:
            low = 0, high = 0;
            return;
    }
}

bool isTextField(FieldType type) {
    return type == FieldType::Text || type == FieldType::Keys;
}

namespace {

void put(Bytes& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Texts go to the handler zero-terminated; the longest a request can carry.
constexpr std::size_t kMaxText = 1000;
constexpr std::size_t kMaxData = 2000;

}  // namespace

namespace {

bool hexData(const std::string& v, Bytes& data) {
    if (v.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < v.size(); i += 2) {
        int64_t byte = 0;
        if (!parseNumber("0x" + v.substr(i, 2), 0, 255, byte)) return false;
        data.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

// The number an argument's text stands for, once checkArg accepted it.
int64_t argNumber(const Argument& a, const std::string& v) {
    if (v.empty()) return 0;
    if (a.type == ArgType::Switch && (v == "on" || v == "off")) return v == "on";
    int64_t n = 0;
    parseNumber(v, a.type == ArgType::U32 ? INT32_MIN : 0, UINT32_MAX, n);
    return n;
}

}  // namespace

std::string checkArg(const Argument& a, const std::string& v) {
    int64_t n = 0;
    switch (a.type) {
        case ArgType::Switch:
            if (v == "on" || v == "off") return "";
            if (parseNumber(v, 0, 255, n)) return "";
            return "must be on, off or a byte 0 to 255 (got '" + printable(v) + "')";
        case ArgType::U8:
            if (parseNumber(v, 0, 255, n)) return "";
            return "must be a byte, 0 to 255 (got '" + printable(v) + "')";
        case ArgType::U16:
            if (parseNumber(v, 0, 65535, n)) return "";
            return "must be 0 to 65535 (got '" + printable(v) + "')";
        case ArgType::U32:
            if (parseNumber(v, INT32_MIN, UINT32_MAX, n)) return "";
            return "must be a 32-bit number (got '" + printable(v) + "')";
        case ArgType::Text:
            if (v.size() > kMaxText || v.find('\0') != std::string::npos) {
                return "is longer than " + std::to_string(kMaxText) + " bytes";
            }
            return "";
        case ArgType::Data: {
            Bytes data;
            if (!hexData(v, data)) return "must be hex bytes (got '" + printable(v) + "')";
            if (data.size() > kMaxData) {
                return "holds more than " + std::to_string(kMaxData) + " bytes";
            }
            return "";
        }
        case ArgType::Pad:
            return "";
    }
    return "";
}

std::optional<Bytes> buildRequest(const Command& cmd,
                                  const std::map<std::string, std::string>& args,
                                  std::string& error) {
    Bytes req = header(cmd.code);
    for (const auto& [name, value] : args) {
        bool known = false;
        for (const Argument& a : cmd.args)
            known = known || (name == a.name && a.type != ArgType::Pad);
        if (!known) {
            error = std::string(cmd.name) + " has no argument '" + printable(name) + "'";
            return std::nullopt;
        }
    }
    for (const Argument& a : cmd.args) {
        auto it = args.find(a.name);
        if (a.type == ArgType::Pad) {
            req.push_back(0);
            continue;
        }
        if (it == args.end() && !a.optional) {
            error = std::string(cmd.name) + ": missing argument '" + a.name + "'";
            return std::nullopt;
        }
        const bool given = it != args.end();
        const std::string v = given ? it->second : "";
        if (given) {
            const std::string why = checkArg(a, v);
            if (!why.empty()) {
                error = std::string(cmd.name) + ": argument '" + a.name + "' " + why;
                return std::nullopt;
            }
        }
        switch (a.type) {
            case ArgType::U8:
            case ArgType::Switch:
                put(req, static_cast<uint64_t>(argNumber(a, v)), 1);
                break;
            case ArgType::U16:
                put(req, static_cast<uint64_t>(argNumber(a, v)), 2);
                break;
            case ArgType::U32:
                put(req, static_cast<uint64_t>(argNumber(a, v)) & 0xFFFFFFFFu, 4);
                break;
            case ArgType::Text:
                req.insert(req.end(), v.begin(), v.end());
                req.push_back(0);
                break;
            case ArgType::Data: {
                Bytes data;
                hexData(v, data);
                put(req, data.size(), 4);
                req.insert(req.end(), data.begin(), data.end());
                break;
            }
            case ArgType::Pad:
                break;
        }
    }
    return req;
}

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

bool answers(const Command& cmd, const Bytes& response) {
    return response.size() == cmd.size && response.size() >= 4 && response[0] == 0x4B &&
           response[1] == 201 && (response[2] | response[3] << 8) == cmd.code;
}

std::optional<std::vector<Value>> decode(const Command& cmd, const Bytes& response,
                                         std::string& error) {
    const std::string named = errorReplyName(response);
    if (!named.empty()) {
        error = "the phone answered " + named;
        return std::nullopt;
    }
    if (!answers(cmd, response)) {
        error = "unexpected response for " + std::string(cmd.name) + ": " + hex(response);
        return std::nullopt;
    }
    std::vector<Value> out;
    for (const AnswerField& f : cmd.fields) {
        Value v;
        v.name = f.name;
        const uint8_t* p = response.data() + f.offset;
        switch (f.type) {
            case FieldType::Result:
                v.number = static_cast<int8_t>(p[0]);
                break;
            case FieldType::U8:
                v.number = p[0];
                break;
            case FieldType::U32:
                v.number = le32(p);
                break;
            case FieldType::I32:
                v.number = static_cast<int32_t>(le32(p));
                break;
            case FieldType::I16:
                v.number = static_cast<int16_t>(p[0] | p[1] << 8);
                break;
            case FieldType::Text: {
                std::size_t n = 0;
                while (n < f.width && p[n] != 0) ++n;
                v.isText = true;
                v.text.assign(reinterpret_cast<const char*>(p), n);
                break;
            }
            case FieldType::Keys:
                v.isText = true;
                for (int i = 0; i < f.width; ++i) v.text += (i ? " " : "") + std::to_string(p[i]);
                break;
        }
        out.push_back(v);
    }
    return out;
}

}  // namespace station
