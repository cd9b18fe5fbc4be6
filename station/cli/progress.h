#pragma once
// Transfers' progress on the terminal: one status line on stderr, redrawn in
// place at most eight times a second once a transfer has gone a second, for
// one transfer or summed over the transfers of several phones. Nothing at
// all when stderr is not a terminal.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

#include "station/run/progress.h"
#include "station/run/transfer.h"

namespace station::cli {

class ProgressLine {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kQuiet = std::chrono::seconds(1);
    static constexpr Clock::duration kEvery = std::chrono::milliseconds(125);

    // Draws on out when terminal, for slots transfers at once; draws under
    // printing, the lock of everything else the command prints.
    ProgressLine(std::FILE* out, bool terminal, std::size_t slots, std::mutex& printing);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // What slot's transfers report to; null when nothing is drawn.
    Progress callback(std::size_t slot);
    // A transfer's call at now. A draw that would wait for printing is left out.
    void update(std::size_t slot, uint64_t done, uint64_t total, Clock::time_point now);
    // Slot's transfer is over (its step ended).
    void ended(std::size_t slot);
    // Under printing: the line off the screen, before a line of output.
    void erase();
    // Under printing: no drawing while held (a prompt waits on the terminal).
    void hold(bool on);
    // Ends the line: the last figures stay, on a line of their own.
    void finish(Clock::time_point now = Clock::now());
    int draws() const;

  private:
    struct Slot {
        TransferPace pace{kQuiet, Clock::duration::zero()};
        TransferFigures figures;
        bool shown = false;  // gone past its quiet second
    };
    // Under mLock.
    bool due(Clock::time_point now) const;
    void draw(Clock::time_point now);

    std::FILE* const mOut;
    const bool mTerminal;
    std::mutex& mPrinting;
    mutable std::mutex mLock;
    std::vector<Slot> mSlots;
    Clock::time_point mLastDraw;
    bool mDrawn = false;  // the line is on the screen
    int mHeld = 0;
    int mDraws = 0;
};

}  // namespace station::cli
