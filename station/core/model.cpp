#include "station/core/model.h"

namespace station {

int PhoneReport::passed() const {
    int n = 0;
    for (const StepReport& s : steps) n += s.status == StepStatus::Pass;
    return n;
}

int PhoneReport::failed() const {
    // Any status other than Pass counts as failed.
    return static_cast<int>(steps.size()) - passed();
}

Answer answerBy(const std::string& operatorId, Channel channel, int64_t atMs) {
    return Answer{operatorId.empty() ? toText(channel) : operatorId, atMs, channel};
}

TileState tileStateOf(const PhoneReport& report) {
    return report.fault ? TileState::StationFault : tileStateOf(report.outcome);
}

}  // namespace station
