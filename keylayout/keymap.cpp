#include <algorithm>
#include <array>

#include "keylayout/keylayout.h"

namespace {

// Signed order as unsigned keys.
uint32_t sortKey(int32_t scanCode) {
    return static_cast<uint32_t>(scanCode) ^ 0x80000000u;
}

bool before(const KeyMap::Entry& a, const KeyMap::Entry& b) {
    return a.first < b.first;
}

// Stable LSD radix sort on the scan code: a large layout sorts in linear time,
// and equal scan codes keep their file order, so the last one can win.
void radixSort(std::vector<KeyMap::Entry>& v) {
    std::vector<KeyMap::Entry> tmp(v.size());
    for (int shift = 0; shift < 32; shift += 8) {
        std::array<std::size_t, 257> count{};
        for (const KeyMap::Entry& e : v) ++count[((sortKey(e.first) >> shift) & 0xFF) + 1];
        // A byte that all scan codes share (the high ones, mostly) needs no pass.
        if (std::find(count.begin(), count.end(), v.size()) != count.end()) continue;
        for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
        for (const KeyMap::Entry& e : v) tmp[count[(sortKey(e.first) >> shift) & 0xFF]++] = e;
        v.swap(tmp);
    }
}

}  // namespace

void KeyMap::add(int32_t scanCode, Key key) {
    const Entry entry{scanCode, key};
    auto it = std::lower_bound(mEntries.begin(), mEntries.end(), entry, before);
    if (it != mEntries.end() && it->first == scanCode) {
        it->second = key;
    } else {
        mEntries.insert(it, entry);
    }
}

void KeyMap::addAll(std::vector<Entry>& batch) {
    if (batch.size() < 16) {
        for (const Entry& e : batch) add(e.first, e.second);
        return;
    }
    if (!std::is_sorted(batch.begin(), batch.end(), before)) radixSort(batch);
    // Keep the last of each run of equal scan codes.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (i + 1 < batch.size() && batch[i + 1].first == batch[i].first) continue;
        batch[kept++] = batch[i];
    }
    batch.resize(kept);

    std::vector<Entry> merged;
    merged.reserve(mEntries.size() + batch.size());
    auto old = mEntries.begin();
    for (const Entry& e : batch) {
        while (old != mEntries.end() && old->first < e.first) merged.push_back(*old++);
        if (old != mEntries.end() && old->first == e.first) ++old;  // replaced
        merged.push_back(e);
    }
    merged.insert(merged.end(), old, mEntries.end());
    mEntries.swap(merged);
}

const Key* KeyMap::find(int32_t scanCode) const {
    const Entry probe{scanCode, Key{}};
    auto it = std::lower_bound(mEntries.begin(), mEntries.end(), probe, before);
    return it != mEntries.end() && it->first == scanCode ? &it->second : nullptr;
}
