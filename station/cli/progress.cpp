/*
 * Gathers the byte counts of several transfers into slots and draws them as one terminal line. A
 * transfer calls the function callback() gave it, which leads to update(): that steps the slot's
 * pace under mLock and, when due() allows, goes on to draw(). Where both locks are held, mPrinting
 * is taken before mLock, so update() lets go of mLock before it tries for the other. Without a
 * terminal, callback() gives null and the drawing calls return at once.
 */
#include "station/cli/progress.h"

#include <algorithm>
#include <string>
#include <thread>

namespace station::cli {

ProgressLine::ProgressLine(std::FILE* out, bool terminal, std::size_t slots, std::mutex& printing)
    : mOut(out), mTerminal(terminal), mPrinting(printing), mSlots(slots) {}

Progress ProgressLine::callback(std::size_t slot) {
    if (!mTerminal) return nullptr;
    // The function keeps this, so the ProgressLine must outlive the transfers that report to it.
    return [this, slot](uint64_t done, uint64_t total) { update(slot, done, total, Clock::now()); };
}

bool ProgressLine::due(Clock::time_point now) const {
    if (mHeld > 0) return false;
    // After erase() mDrawn is false, so the line may come back at the next report without waiting
    // out kEvery.
    if (mDrawn && now - mLastDraw < kEvery) return false;
    return std::any_of(mSlots.begin(), mSlots.end(), [](const Slot& s) { return s.shown; });
}

void ProgressLine::update(std::size_t slot, uint64_t done, uint64_t total, Clock::time_point now) {
    if (!mTerminal || slot >= mSlots.size()) return;
    {
        std::lock_guard<std::mutex> lock(mLock);
        Slot& s = mSlots[slot];
        // A pace not going, or a count lower than the last, means another transfer has begun in
        // this slot. Checked before step(), which is handed the same figures.
        if (!s.pace.going() || done < s.figures.done) s.shown = false;
        if (s.pace.step(done, total, now, s.figures)) s.shown = true;
        if (!due(now)) return;
    }
    // A transfer never waits for the terminal: the next call draws instead.
    std::unique_lock<std::mutex> printing(mPrinting, std::try_to_lock);
    if (!printing.owns_lock()) return;
    std::lock_guard<std::mutex> lock(mLock);
    // Asked again because mLock was free in between: another thread may have drawn, or a hold
    // begun.
    if (due(now)) draw(now);
}

void ProgressLine::draw(Clock::time_point now) {
    std::string text;
    int going = 0;
    TransferFigures sum;
    double slowest = 0;
    bool allSized = true;
    for (const Slot& s : mSlots) {
        if (!s.shown) continue;
        ++going;
        sum.done += s.figures.done;
        sum.total += s.figures.total;
        allSized = allSized && s.figures.total > 0;
        slowest = std::max(slowest, s.figures.left());
    }
    if (going == 1) {
        const Slot& s =
            *std::find_if(mSlots.begin(), mSlots.end(), [](const Slot& x) { return x.shown; });
        if (s.figures.total > 0) {
            constexpr int kWidth = 24;
            // 50 of 200 bytes gives 24 * 50 / 200 = 6 marks and 18 dashes. The min keeps filled
            // within kWidth when done passes total, else the second string's length would go
            // negative.
            const int filled = static_cast<int>(
                kWidth * std::min<uint64_t>(s.figures.done, s.figures.total) / s.figures.total);
            text = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                   std::string(static_cast<std::size_t>(kWidth - filled), '-') + "] ";
        }
        text += transferText(s.figures);
    } else {
        // Several phones: their bytes and rates summed, and the time the slowest has left.
        double rate = 0;
        for (const Slot& s : mSlots)
            if (s.shown) rate += s.figures.rate();
        text = std::to_string(going) + " transfers: " + showBytes(static_cast<double>(sum.done));
        // One transfer of unknown size makes the sum of totals meaningless, so the total and the
        // time left are both dropped.
        if (allSized) text += " of " + showBytes(static_cast<double>(sum.total));
        text += ", " + showBytes(rate) + "/s";
        if (allSized) text += ", " + showSeconds(slowest) + " left (the slowest)";
    }
    std::fprintf(mOut, "\r\x1b[K%s", text.c_str());
    std::fflush(mOut);
    mDrawn = true;
    mLastDraw = now;
    ++mDraws;
}

void ProgressLine::ended(std::size_t slot) {
    if (!mTerminal || slot >= mSlots.size()) return;
    std::lock_guard<std::mutex> lock(mLock);
    mSlots[slot].shown = false;
    mSlots[slot].pace.reset();
}

void ProgressLine::erase() {
    if (!mTerminal) return;
    std::lock_guard<std::mutex> lock(mLock);
    if (!mDrawn) return;
    std::fputs("\r\x1b[K", mOut);
    std::fflush(mOut);
    mDrawn = false;
}

void ProgressLine::hold(bool on) {
    if (!mTerminal) return;
    std::lock_guard<std::mutex> lock(mLock);
    // A count, not a flag: with two prompts open, drawing resumes only when both have let go.
    mHeld += on ? 1 : -1;
}

void ProgressLine::finish(Clock::time_point now) {
    if (!mTerminal) return;
    std::lock_guard<std::mutex> printing(mPrinting);
    std::lock_guard<std::mutex> lock(mLock);
    if (!mDrawn) return;
    // The last figures, drawn no sooner than any other redraw.
    if (now - mLastDraw < kEvery) {
        // Sleeps with both locks held, so no other output can break the line. A draw 40 ms ago
        // means a wait of 85 ms.
        std::this_thread::sleep_for(mLastDraw + kEvery - now);
        now = mLastDraw + kEvery;
    }
    draw(now);
    std::fputc('\n', mOut);
    std::fflush(mOut);
    mDrawn = false;
}

int ProgressLine::draws() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mDraws;
}

}  // namespace station::cli
