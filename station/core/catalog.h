#pragma once
// The station's knowledge of the 70 commands: how to build each request from
// named arguments and how to decode each response into named fields.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "link/client.h"
#include "protocol/layout.h"
#include "station/core/decimal.h"
#include "station/core/text.h"

namespace station {

using diaglink::Retry;

using Bytes = std::vector<uint8_t>;

// A request argument (optional: absent, 0 or empty is sent) and an answer
// field, as the rows of protocol/commands.inc give them.
using protocol::AnswerField;
using protocol::ArgType;
using protocol::Argument;
using protocol::FieldType;

// One row of protocol/commands.inc as the station uses it.
struct Command {
    const char* name;
    uint16_t code;
    uint16_t size;  // response bytes
    Retry retry;
    std::vector<Argument> args;
    std::vector<AnswerField> fields;
};

const std::vector<Command>& catalog();
const Command* findCommand(const std::string& name);
// A command the station itself relies on (the file commands); never null.
const Command& command(const char* name);

// One decoded field: an integer, or a text. A number's unit where it is
// known ("dBm", "0.1 °C": what one step of the number is), else empty.
struct Value {
    std::string name;
    bool isText = false;
    Decimal number;  // a diag field's is whole; a fixture's or a typed one may be 3.71
    std::string text;
    std::string unit;
    std::string show() const;

    static Value ofNumber(std::string name, Decimal n);
    static Value ofText(std::string name, std::string text);
};

// The first 4 bytes of every request of subsystem 201.
Bytes header(uint16_t code);
// A little-endian 32-bit field.
uint32_t le32(const uint8_t* p);

// A whole number as typed: decimal or 0x hex (a leading zero is still decimal,
// never octal), an optional '-' only where low < 0, within [low, high].
bool parseNumber(const std::string& text, int64_t low, int64_t high, int64_t& out);

// Why a value typed for an argument is not one, or empty when it is.
std::string checkArg(const Argument& arg, const std::string& value);
// A field's unit as a value carries it: "dBm", "0.1 °C" (scale -1), or empty.
std::string unitText(const AnswerField& field);
// The range of a numeric field's decoded values.
void fieldRange(FieldType type, int64_t& low, int64_t& high);
bool isTextField(FieldType type);

// The request for a command from its arguments (by name; values as given on
// the command line). On a bad argument, error names the problem. A numeric
// argument that is given must not be empty; one that is absent is 0.
std::optional<Bytes> buildRequest(const Command& cmd,
                                  const std::map<std::string, std::string>& args,
                                  std::string& error);

// Whether a response is the command's own answer: header, subsystem, code,
// size (the link's belongs()), and no error reply.
bool answers(const Command& cmd, const Bytes& response);

// The response's fields; a diag error reply or a wrong size is an error.
std::optional<std::vector<Value>> decode(const Command& cmd, const Bytes& response,
                                         std::string& error);

// "bad command (0x13)" and so on for a diag error reply, else empty.
std::string errorReplyName(const Bytes& response);

// A file command's status byte as it came, with its name when the library
// sends it: "status 3: open failed", "status 9".
std::string fileStatus(uint8_t status);

std::string hex(const Bytes& b);

}  // namespace station
