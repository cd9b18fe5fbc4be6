/*
 * Counts a phone's steps from their statuses at each call, so no total is stored.
 */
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

}  // namespace station
