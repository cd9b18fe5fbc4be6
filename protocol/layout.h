#pragma once
// How a row of commands.inc describes a command: the request's arguments in
// the order they follow the header, the rule the library checks a request
// against before its handler reads a field (derived from the arguments where
// it can be), and the answer's fields. Everything here is evaluated at compile
// time.

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/wire.h"

namespace protocol {

enum class ArgType : uint8_t { U8, U16, U32, Switch, Text, Data, Pad };

// One request argument, as the station builds it and the phone reads it.
struct Argument {
    const char* name;
    ArgType type;
    bool optional = false;    // the station may leave it out: 0 (or an empty text) is sent
    bool onlyWhenOn = false;  // the phone reads it only when the switch at byte 4 is 1
};

enum class FieldType : uint8_t { Result, U8, U32, I32, I16, Text, Keys };

// One field of an answer. A number's unit, where the table knows it, with
// its scale: the value counts 10^scale of the unit (the battery's -1: tenths
// of a degree). An empty unit is none known, never "no unit".
struct AnswerField {
    const char* name;
    FieldType type;
    uint16_t offset;
    uint16_t width;  // texts and keys
    const char* unit = "";
    int8_t scale = 0;
};

// What a request must hold before its handler reads a field.
struct Rule {
    enum Kind : uint8_t { Header, Bytes, Text, BytesText, OnSwitch, FlashMode, Chunk };
    Kind kind = Header;
    // Bytes, BytesText: bytes 0 to bytes-1 are needed; OnSwitch: when byte 4 is not 1;
    // Chunk: up to the chunk's 32-bit length, which ends at bytes-1, the chunk after it.
    uint16_t bytes = 0;
    uint16_t bytesWhenOn = 0;  // OnSwitch: the bytes needed when byte 4 is 1
    uint16_t textAt = 0;       // Text, BytesText: where the zero-terminated text starts
};

namespace rule {
constexpr Rule header() {
    return {Rule::Header, 0, 0, 0};
}
constexpr Rule bytes(uint16_t n) {
    return {Rule::Bytes, n, 0, 0};
}
constexpr Rule text(uint16_t at) {
    return {Rule::Text, 0, 0, at};
}
constexpr Rule bytesText(uint16_t n, uint16_t at) {
    return {Rule::BytesText, n, 0, at};
}
constexpr Rule onSwitch(uint16_t whenOff, uint16_t whenOn) {
    return {Rule::OnSwitch, whenOff, whenOn, 0};
}
// Byte 4 the mode; mode 2 also reads the level at 5-6.
constexpr Rule flashMode() {
    return {Rule::FlashMode, 0, 0, 0};
}
// A 32-bit length ending at byte n-1 and as many bytes after it.
constexpr Rule chunk(uint16_t n) {
    return {Rule::Chunk, n, 0, 0};
}
}  // namespace rule

// The arguments and the rule of one request.
template <std::size_t N>
struct Request {
    std::array<Argument, N> args;
    Rule rule;
};

// One row: everything either end knows of a command.
template <std::size_t NArgs, std::size_t NFields>
struct Row {
    const char* name;  // the station's name and the library's handler and log name
    uint16_t code;
    uint16_t size;  // answer bytes
    Retry retry;
    std::array<Argument, NArgs> args;
    std::array<AnswerField, NFields> fields;
    Rule rule;
};

namespace layout {

// Reached only while a row is evaluated, so a row that breaks a rule below
// does not compile.
inline void rowError(const char*) {}

constexpr uint16_t widthOf(ArgType t) {
    switch (t) {
        case ArgType::U8:
        case ArgType::Switch:
        case ArgType::Pad:
            return 1;
        case ArgType::U16:
            return 2;
        case ArgType::U32:
            return 4;
        case ArgType::Text:
        case ArgType::Data:
            return 0;
    }
    return 0;
}

// The rule the arguments imply: fixed fields need their bytes; a text (last)
// needs its zero; a data argument (last) is a 32-bit length and its bytes;
// arguments read only when the switch is on need their bytes only then.
template <std::size_t N>
constexpr Rule ruleOf(const std::array<Argument, N>& args) {
    uint16_t at = kHeaderBytes;
    uint16_t whenOff = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const Argument& a = args[i];
        const bool last = i + 1 == N;
        if (a.type == ArgType::Text) {
            if (!last || whenOff != 0) rowError("a text comes last, after fields read always");
            return at == kHeaderBytes ? rule::text(at) : rule::bytesText(at, at);
        }
        if (a.type == ArgType::Data) {
            if (!last || whenOff != 0) rowError("data comes last, after fields read always");
            return rule::chunk(static_cast<uint16_t>(at + 4));
        }
        if (a.onlyWhenOn && whenOff == 0) {
            if (i != 1 || args[0].type != ArgType::Switch)
                rowError("what is read only when on follows the switch at byte 4");
            whenOff = at;
        } else if (!a.onlyWhenOn && whenOff != 0) {
            rowError("a field read always follows one read only when on");
        }
        at = static_cast<uint16_t>(at + widthOf(a.type));
    }
    if (whenOff != 0) return rule::onSwitch(whenOff, at);
    return at == kHeaderBytes ? rule::header() : rule::bytes(at);
}

// The arguments; the rule follows from them.
template <typename... A>
constexpr Request<sizeof...(A)> request(A... a) {
    const std::array<Argument, sizeof...(A)> args{a...};
    return {args, ruleOf(args)};
}
// The arguments with a rule they do not imply.
template <typename... A>
constexpr Request<sizeof...(A)> requestWithRule(Rule r, A... a) {
    return {std::array<Argument, sizeof...(A)>{a...}, r};
}

constexpr Argument u8(const char* name) {
    return {name, ArgType::U8};
}
constexpr Argument u16(const char* name) {
    return {name, ArgType::U16};
}
constexpr Argument u32(const char* name) {
    return {name, ArgType::U32};
}
// A switch byte: exactly 1 means on.
constexpr Argument onOff(const char* name) {
    return {name, ArgType::Switch};
}
// Zero-terminated.
constexpr Argument text(const char* name) {
    return {name, ArgType::Text};
}
// A 32-bit length, then the bytes.
constexpr Argument data(const char* name) {
    return {name, ArgType::Data};
}
// A byte the phone does not read; the station sends 0.
constexpr Argument pad() {
    return {"_", ArgType::Pad, true};
}
constexpr Argument opt(Argument a) {
    a.optional = true;
    return a;
}
// Read only when the switch is on; the station may leave it out.
constexpr Argument ifOn(Argument a) {
    a.optional = true;
    a.onlyWhenOn = true;
    return a;
}

namespace field {
constexpr AnswerField result(const char* name, uint16_t at) {
    return {name, FieldType::Result, at, 0};
}
constexpr AnswerField u8(const char* name, uint16_t at) {
    return {name, FieldType::U8, at, 0};
}
constexpr AnswerField u32(const char* name, uint16_t at) {
    return {name, FieldType::U32, at, 0};
}
constexpr AnswerField i32(const char* name, uint16_t at) {
    return {name, FieldType::I32, at, 0};
}
constexpr AnswerField i16(const char* name, uint16_t at) {
    return {name, FieldType::I16, at, 0};
}
constexpr AnswerField text(const char* name, uint16_t at, uint16_t width) {
    return {name, FieldType::Text, at, width};
}
// Bytes shown as numbers.
constexpr AnswerField keys(const char* name, uint16_t at, uint16_t width) {
    return {name, FieldType::Keys, at, width};
}
}  // namespace field

// A field with its unit: unit(field::i32("rssi", 5), "dBm"); scale -1 for tenths.
constexpr AnswerField unit(AnswerField f, const char* name, int8_t scale = 0) {
    if (f.type == FieldType::Text || f.type == FieldType::Keys || name == nullptr ||
        *name == '\0' || scale < -9 || scale > 9) {
        rowError("a unit belongs to a number, with a name and a scale of -9 to 9");
    }
    f.unit = name;
    f.scale = scale;
    return f;
}

template <typename... F>
constexpr std::array<AnswerField, sizeof...(F)> fields(F... f) {
    return {f...};
}

// The common shapes.
constexpr auto status() {
    return fields(field::result("result", 4));
}
constexpr auto value32() {
    return fields(field::i32("value", 5));
}
constexpr auto inByte5(const char* name) {
    return fields(field::result(name, 5));
}
// Three axes in one unit.
constexpr auto axes(const char* u) {
    return fields(unit(field::i32("x", 5), u), unit(field::i32("y", 9), u),
                  unit(field::i32("z", 13), u));
}
constexpr auto compassAxes(const char* u) {
    return fields(field::result("compass", 4), unit(field::i32("x", 5), u),
                  unit(field::i32("y", 9), u), unit(field::i32("z", 13), u));
}
constexpr auto gyro() {
    return fields(field::result("present", 4), field::i16("x", 5), field::i16("y", 7),
                  field::i16("z", 9));
}

constexpr uint16_t fieldBytes(const AnswerField& f) {
    switch (f.type) {
        case FieldType::Result:
        case FieldType::U8:
            return 1;
        case FieldType::I16:
            return 2;
        case FieldType::U32:
        case FieldType::I32:
            return 4;
        case FieldType::Text:
        case FieldType::Keys:
            return f.width;
    }
    return 0;
}

template <std::size_t NArgs, std::size_t NFields>
constexpr Row<NArgs, NFields> row(const char* name, uint16_t code, std::size_t size, Retry retry,
                                  const Request<NArgs>& req,
                                  const std::array<AnswerField, NFields>& answer) {
    for (const AnswerField& f : answer) {
        if (f.offset < kHeaderBytes || f.offset + fieldBytes(f) > size)
            rowError("a field lies past the header and inside the answer");
    }
    return {name, code, static_cast<uint16_t>(size), retry, req.args, answer, req.rule};
}

}  // namespace layout
}  // namespace protocol
