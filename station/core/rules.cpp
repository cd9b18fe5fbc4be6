#include "station/core/rules.h"

#include "station/core/text.h"

namespace station {

bool isId(const std::string& text) {
    return !text.empty() && text.size() <= kMaxIdBytes && printable(text) == text;
}

std::string idMisfit(const std::string& what, const std::string& text) {
    if (isId(text)) return "";
    return what + " is " + kIdRule + ", got '" + printable(text) + "'";
}

}  // namespace station
