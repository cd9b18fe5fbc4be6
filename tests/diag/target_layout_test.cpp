// What changes with the processor: the command table as the diag service reads
// it with the target's pointer size, and request fields at any address (the
// service hands over packets at whatever address it has them).
#include <cstddef>
#include <cstring>

#include "tests/diag/diag_fixture.h"

namespace diagtest {
namespace {

// The service's view of the table and its rows: fixed byte offsets per pointer size.
struct Layout {
    std::size_t pointer;
    std::size_t entrySize, entryHandler;
    std::size_t tableSize, tableEntries;
};
constexpr Layout kLayouts[] = {
    {4, 8, 4, 16, 12},   // armeabi-v7a
    {8, 16, 8, 24, 16},  // arm64-v8a, and the PC
};

const Layout* targetLayout() {
    for (const Layout& l : kLayouts) {
        if (l.pointer == sizeof(void*)) return &l;
    }
    return nullptr;
}

uint16_t u16At(const unsigned char* p, std::size_t at) {
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
}

template <typename T>
T pointerAt(const unsigned char* p, std::size_t at) {
    T out;
    std::memcpy(&out, p + at, sizeof out);
    return out;
}

TEST(TargetLayout, CommandTableHasTheServicesOffsets) {
    const Layout* l = targetLayout();
    ASSERT_NE(l, nullptr) << sizeof(void*) << "-byte pointers";
    EXPECT_EQ(offsetof(DiagCommandEntry, first_code), 0u);
    EXPECT_EQ(offsetof(DiagCommandEntry, last_code), 2u);
    EXPECT_EQ(offsetof(DiagCommandEntry, handler), l->entryHandler);
    EXPECT_EQ(sizeof(DiagCommandEntry), l->entrySize);
    EXPECT_EQ(offsetof(DiagCommandTable, fixed0), 0u);
    EXPECT_EQ(offsetof(DiagCommandTable, fixed1), 2u);
    EXPECT_EQ(offsetof(DiagCommandTable, subsys_id), 4u);
    EXPECT_EQ(offsetof(DiagCommandTable, count), 6u);
    EXPECT_EQ(offsetof(DiagCommandTable, fixed2), 8u);
    EXPECT_EQ(offsetof(DiagCommandTable, entries), l->tableEntries);
    EXPECT_EQ(sizeof(DiagCommandTable), l->tableSize);
}

// Read back as raw bytes, the way a separately built service sees it.
TEST(TargetLayout, RegisteredTableReadsBackFromItsBytes) {
    const Layout* l = targetLayout();
    ASSERT_NE(l, nullptr);
    const auto* table = reinterpret_cast<const unsigned char*>(&Kolvane::kDiagCommandTable);
    EXPECT_EQ(u16At(table, 0), 0);
    EXPECT_EQ(u16At(table, 2), 0xFF);
    EXPECT_EQ(u16At(table, 4), 201);
    ASSERT_EQ(u16At(table, 6), 70);
    EXPECT_EQ(u16At(table, 8), 0);
    const auto* rows = pointerAt<const unsigned char*>(table, l->tableEntries);
    ASSERT_EQ(static_cast<const void*>(rows), Kolvane::kDiagCommandTable.entries);
    for (std::size_t i = 0; i < 70; ++i) {
        const unsigned char* row = rows + i * l->entrySize;
        const uint16_t code = u16At(row, 0);
        EXPECT_EQ(u16At(row, 2), code) << i;
        EXPECT_GE(code, 0xFF75) << i;
        EXPECT_LE(code, 0xFFED) << i;
        const auto handler = pointerAt<DiagHandler>(row, l->entryHandler);
        EXPECT_NE(handler, nullptr) << i;
        EXPECT_EQ(handler, handlerFor(code)) << i;
    }
}

// Distinct bytes in every field, so a swapped or shifted byte shows.
struct FieldCase {
    const char* name;
    Bytes request;
    const char* call;
};

const FieldCase kFieldCases[] = {
    {"u16", request(0xFF79, {0x34, 0x12}), "LCDBackLightLevel(4660)"},
    {"u16AfterAByte", request(0xFF7B, {1, 0x34, 0x12, 0xCD, 0xAB}),
     "TrunONKeyboardLed(4660,43981)"},
    {"u32", request(0xFF96, {0x78, 0x56, 0x34, 0x12}), "FMSearchFrequency(305419896)"},
    {"u32AfterAByte", request(0xFF84, {1, 0xEF, 0xCD, 0xAB, 0x89}), "SetVibrator(-1985229329)"},
    {"u32Length", request(0xFF9F, {2, 3, 0, 0, 0, 'a', 'b', 'c'}), "writeFileToPhone(2,3,[3])"},
};

class UnalignedField : public DiagTest, public ::testing::WithParamInterface<FieldCase> {};

// The request starts at each offset from an 8-byte boundary (new gives at
// least that) and ends exactly where its buffer ends.
TEST_P(UnalignedField, IsAssembledFromSingleBytesAtAnyAddress) {
    const FieldCase& c = GetParam();
    bindPhone();
    const uint16_t code = static_cast<uint16_t>(c.request[2] | c.request[3] << 8);
    const DiagHandler handler = handlerFor(code);
    ASSERT_NE(handler, nullptr);
    for (std::size_t shift = 0; shift < 8; ++shift) {
        std::unique_ptr<uint8_t[]> block(new uint8_t[shift + c.request.size()]);
        uint8_t* bytes = block.get() + shift;
        std::copy(c.request.begin(), c.request.end(), bytes);
        jvm.clearRecords();
        void* packet = handler(bytes, static_cast<uint16_t>(c.request.size()));
        ASSERT_NE(packet, nullptr) << shift;
        EXPECT_EQ(static_cast<const uint8_t*>(packet)[0], 0x4B) << shift;
        diagsim_free(packet);
        EXPECT_EQ(calls(), Strings{c.call}) << "request at offset " << shift;
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, UnalignedField, ::testing::ValuesIn(kFieldCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace diagtest
