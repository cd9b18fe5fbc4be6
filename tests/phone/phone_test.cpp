// kolvane-phone as a process: driven over the link, fed bad input, and
// stopped by a signal.
#include "tests/diag/link_client.h"
#include "tests/phone/phone_fixture.h"
#include "tests/support/peer.h"

namespace phonetest {
namespace {

TEST_F(Phone, AnswersAsAPhoneWould) {
    testing_support::Peer pc(port);
    EXPECT_EQ(pc.roundTrip(request(0xFFCC)).at(5), 15);       // GetMaxVolume
    EXPECT_EQ(pc.roundTrip(request(0xFFCB, {9})).at(4), 0);   // SetVolume within range
    EXPECT_EQ(pc.roundTrip(request(0xFFCB, {16})).at(4), 1);  // above GetMaxVolume
    EXPECT_EQ(pc.roundTrip(request(0xFF94)).at(5), 'N');      // GetNFCState: a text

    // Bluetooth: nothing found until it is on and a discovery ran.
    EXPECT_EQ(pc.roundTrip(request(0xFF89)).at(5), 0);
    pc.roundTrip(request(0xFF87, {1}));
    pc.roundTrip(request(0xFF88));
    const Bytes mac = pc.roundTrip(request(0xFF89));
    EXPECT_EQ(std::string(mac.begin() + 5, mac.begin() + 22), "00:1A:7D:DA:71:13");

    // Keys fed through the file while the key test runs.
    pc.roundTrip(request(0xFFB1));
    const Bytes keys = pc.roundTrip(request(0xFF9A));
    EXPECT_EQ(Bytes(keys.begin() + 5, keys.begin() + 8), (Bytes{116, 114, 1}));

    // The simulated proximity driver's type text.
    const Bytes type = pc.roundTrip(request(0xFFED));
    EXPECT_EQ(std::string(type.begin() + 5, type.begin() + 15), "KV-PROX-01");
}

TEST_F(Phone, SurvivesBadClientsAndServesTheNext) {
    {
        diagtest::LinkClient garbage(port);
        ASSERT_TRUE(garbage.sendRaw(Bytes{0x01, 0x02, 0x7D, 0x7E, 0x7E, 0xFF, 0x7E}));
        ASSERT_TRUE(garbage.sendRaw(Bytes{0x4B, 201}));  // and leaves mid-frame
    }
    {
        diagtest::LinkClient flood(port);
        ASSERT_TRUE(flood.sendRaw(Bytes(1 << 20, 0x41)));  // 1 MiB with no terminator
        ASSERT_TRUE(flood.sendRaw(Bytes{0x7E}));
        EXPECT_EQ(flood.roundTrip(request(0xFFCC)).size(), 37u);  // the next frame is fine
    }
    testing_support::Peer next(port);
    EXPECT_EQ(next.roundTrip(request(0xFFCC)).size(), 37u);
}

TEST_F(Phone, StopsCleanlyOnSigterm) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    pid = 0;
    EXPECT_NE(log().find("kolvane-phone: stopped"), std::string::npos) << log();
}

}  // namespace
}  // namespace phonetest
