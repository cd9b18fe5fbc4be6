// The station's catalogue and the library's command table describe the same
// 70 commands: the same codes in the same order, and each response as long as
// the station decodes it.
#include "diag/automation.h"
#include "station/core/catalog.h"
#include "tests/diag/diag_fixture.h"

namespace diagtest {
namespace {

TEST_F(DiagTest, StationCatalogueAgreesWithTheTableRowForRow) {
    bindPhone();
    const DiagCommandTable& table = Kolvane::kDiagCommandTable;
    const auto& catalog = station::catalog();
    ASSERT_EQ(catalog.size(), table.count);
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const station::Command& c = catalog[i];
        EXPECT_EQ(c.code, table.entries[i].first_code) << "row " << i << ": " << c.name;
        // A long request of zeros is usable by every handler: its answer has its full size.
        Bytes req = request(c.code, Bytes(1024, 0));
        const Bytes rsp = callHandler(req);
        ASSERT_FALSE(rsp.empty()) << c.name;
        EXPECT_EQ(rsp[0], 0x4B) << c.name << " answered an error reply";
        EXPECT_EQ(rsp.size(), c.size) << c.name;
    }
}

}  // namespace
}  // namespace diagtest
