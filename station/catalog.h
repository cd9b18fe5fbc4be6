#pragma once
// The station's knowledge of the 70 commands: how to build each request from
// named arguments and how to decode each response into named fields.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace station {

using Bytes = std::vector<uint8_t>;

enum class Arg { U8, U16, U32, Switch, Text, Data, Pad };

struct ArgSpec {
    const char* name;
    Arg type;
    bool optional;  // absent: 0 (or empty)
};

enum class Field { Result, U8, U32, I32, I16, Text, Keys };

struct FieldSpec {
    const char* name;
    Field type;
    uint16_t offset;
    uint16_t width;  // texts and keys
};

struct CommandSpec {
    const char* name;
    uint16_t code;
    uint16_t size;  // response bytes
    std::vector<ArgSpec> args;
    std::vector<FieldSpec> fields;
};

const std::vector<CommandSpec>& catalog();
const CommandSpec* findCommand(const std::string& name);

// One decoded field: an integer, or a text.
struct Value {
    std::string name;
    bool isText = false;
    int64_t number = 0;
    std::string text;
    std::string show() const;

    static Value ofNumber(std::string name, int64_t n);
    static Value ofText(std::string name, std::string text);
};

// The first 4 bytes of every request of subsystem 201.
Bytes header(uint16_t code);
// A little-endian 32-bit field.
uint32_t le32(const uint8_t* p);

// The request for a command from its arguments (by name; values as given on
// the command line). On a bad argument, error names the problem.
std::optional<Bytes> buildRequest(const CommandSpec& cmd,
                                  const std::map<std::string, std::string>& args,
                                  std::string& error);

// The response's fields; a diag error reply or a wrong size is an error.
std::optional<std::vector<Value>> decode(const CommandSpec& cmd, const Bytes& response,
                                         std::string& error);

// "bad command (0x13)" and so on for a diag error reply, else empty.
std::string errorReplyName(const Bytes& response);

std::string hex(const Bytes& b);

}  // namespace station
