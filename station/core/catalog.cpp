#include "station/core/catalog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/bytes.h"
#include "protocol/commands.h"
#include "protocol/files.h"
#include "protocol/wire.h"

namespace station {

namespace {

// The row's type carries its argument and field counts, so rows differ in type; copying into
// vectors lets them share one list.
template <std::size_t NArgs, std::size_t NFields>
Command fromRow(const protocol::Row<NArgs, NFields>& row) {
    return Command{row.name,
                   row.code,
                   row.size,
                   row.retry,
                   std::vector<Argument>(row.args.begin(), row.args.end()),
                   std::vector<AnswerField>(row.fields.begin(), row.fields.end())};
}

}  // namespace

const std::vector<Command>& catalog() {
// Each DIAG_COMMAND entry in the included list becomes one fromRow call with its trailing comma,
// that is, one element of the initializer below. Only the name is used; the other macro arguments
// are dropped.
#define DIAG_COMMAND(name, ...) fromRow(protocol::commands::name),
    // Built once, on the first call, and never changed, so the pointers and references that
    // findCommand and command hand out stay valid.
    static const std::vector<Command> all = {
#include "protocol/commands.inc"
    };
#undef DIAG_COMMAND
    return all;
}

// The match is exact and case-sensitive; an unknown name gives null, which the caller must check.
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

std::string unitText(const AnswerField& f) {
    if (f.unit == nullptr || *f.unit == '\0') return "";
    if (f.scale == 0) return f.unit;
    // 10^scale: 0.1 for -1, 100 for 2.
    std::string step = f.scale < 0
                           ? "0." + std::string(static_cast<std::size_t>(-f.scale - 1), '0') + "1"
                           : "1" + std::string(static_cast<std::size_t>(f.scale), '0');
    return step + " " + f.unit;
}

std::string Value::show() const {
    return isText ? printable(text) : number.text();
}

Value Value::ofNumber(std::string name, Decimal n) {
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

// The code goes in low byte first: 0x0102 fills bytes 2 and 3 with 02 01.
Bytes header(uint16_t code) {
    Bytes h{protocol::kSubsysCommand, protocol::kSubsystem, 0, 0};
    base::putLe16(h.data() + 2, code);
    return h;
}

uint32_t le32(const uint8_t* p) {
    return base::le32(p);
}

// Two uppercase digits per byte with single spaces between, as in "0A FF"; no bytes give an empty
// string.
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

// Reads the magnitude as unsigned, then applies sign and range. On false, out is left untouched.
bool parseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out) {
    std::size_t at = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        // Where negatives are out of range even "-0" is refused.
        if (low >= 0) return false;
        at = 1;
    }
    int base = 10;
    if (text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    // Catches empty text, a lone "-" and a bare "0x", which have no digits left.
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
        // Tests before multiplying, because unsigned overflow would wrap unnoticed. With v at
        // 1844674407370955161 in decimal, a next digit 5 gives exactly 2^64 - 1 and passes, while
        // 6 lowers the quotient to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    if (negative) {
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
        // The magnitude 2^63 doesn't fit an int64_t, so INT64_MIN is named directly instead of
        // being negated.
        const int64_t s =
            v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
        if (s < low) return false;
        out = s;
        return true;
    }
    // The signs of high and low are tested before the casts: a negative bound cast to unsigned
    // would become a huge number and spoil the comparison.
    if (high < 0 || v > static_cast<uint64_t>(high)) return false;
    if (low > 0 && v < static_cast<uint64_t>(low)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

// Both bounds are inclusive. Text and Keys have no number, so they get 0 to 0; isTextField tells
// them apart from a real range.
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

// Appends the low bytes of v, lowest first: 0x1234 in 2 bytes becomes 34 12. Higher bytes are
// dropped.
void put(Bytes& b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Texts go to the handler zero-terminated; the longest a request can carry.
constexpr std::size_t kMaxText = 1000;
constexpr std::size_t kMaxData = protocol::files::kChunkMax;

}  // namespace

namespace {

// Reads two digits at a time, so "0aFF" gives 0A FF and empty text gives no bytes. A "0x" prefix,
// spaces and an odd length are refused. On false, data may already hold the pairs before the bad
// one.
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
    // checkArg refuses an empty number, so empty text here means an optional argument that was
    // left out.
    if (v.empty()) return 0;
    if (a.type == ArgType::Switch && (v == "on" || v == "off")) return v == "on";
    int64_t n = 0;
    // The result needs no check: checkArg has already accepted the text against the same or a
    // narrower range.
    parseNumber(v, a.type == ArgType::U32 ? INT32_MIN : 0, UINT32_MAX, n);
    return n;
}

}  // namespace

// The returned text continues a sentence that begins with the argument's name, which buildRequest
// puts in front.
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
            // Signed and unsigned spellings are both taken: -1 and 4294967295 send the same four
            // bytes.
            if (parseNumber(v, INT32_MIN, UINT32_MAX, n)) return "";
            return "must be a 32-bit number (got '" + printable(v) + "')";
        case ArgType::Text:
            // The phone reads a text up to its first zero: the rest would be lost.
            if (v.find('\0') != std::string::npos) return "holds a NUL byte";
            if (v.size() > kMaxText) return "is longer than " + std::to_string(kMaxText) + " bytes";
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

// Bytes follow the order of the command's row, whatever order the arguments were given in. On
// failure the partly built request is discarded.
std::optional<Bytes> buildRequest(const Command& cmd,
                                  const std::map<std::string, std::string>& args,
                                  std::string& error) {
    Bytes req = header(cmd.code);
    // Unknown names are refused first, since the loop over the row below would silently pass over
    // them. Padding can't be set by name either.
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
            // Each Pad is one zero byte, which keeps the arguments after it at their offsets.
            req.push_back(0);
            continue;
        }
        if (it == args.end() && !a.optional) {
            error = std::string(cmd.name) + ": missing argument '" + a.name + "'";
            return std::nullopt;
        }
        const bool given = it != args.end();
        // An absent optional argument still takes its place: zero for a number, a lone terminator
        // for a text, a zero length for data.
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
                // The mask keeps the low half of the sign-extended value, so -2 is sent as FE FF
                // FF FF.
                put(req, static_cast<uint64_t>(argNumber(a, v)) & 0xFFFFFFFFu, 4);
                break;
            case ArgType::Text:
                req.insert(req.end(), v.begin(), v.end());
                req.push_back(0);
                break;
            case ArgType::Data: {
                Bytes data;
                hexData(v, data);
                // Data carries its length in front instead of a terminator, as it may contain
                // zeros: "0A0B" is sent as 02 00 00 00 0A 0B.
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

// Only the first byte decides; an empty response is not an error reply.
std::string errorReplyName(const Bytes& response) {
    if (response.empty()) return "";
    const char* name = protocol::errorReplyName(response[0]);
    if (name == nullptr) return "";
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", response[0]);
    return std::string(name) + " (" + code + ")";
}

std::string fileStatus(uint8_t status) {
    const char* name = protocol::files::statusName(status);
    return "status " + std::to_string(status) + (name != nullptr ? std::string(": ") + name : "");
}

// The header is rebuilt from the code because belongs() compares a response with the request it
// answers.
bool answers(const Command& cmd, const Bytes& response) {
    if (response.empty() || protocol::isErrorReply(response[0])) return false;
    return diaglink::belongs(header(cmd.code), response,
                             diaglink::Expected{cmd.code, cmd.size, cmd.retry});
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
        v.unit = unitText(f);
        const uint8_t* p = response.data() + f.offset;
        switch (f.type) {
            case FieldType::Result:
                // A result is a signed byte on the wire.
                v.number = static_cast<int8_t>(p[0]);  // NOLINT(bugprone-signed-char-misuse)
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
                v.number = static_cast<int16_t>(base::le16(p));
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
