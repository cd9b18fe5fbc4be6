#pragma once
// The panel's board: a tile per phone, the runs started and stopped on it and
// how each tile's state follows its run. Every change is an event in the log;
// what reaches the board over HTTP is the routes' business (panel.cpp).

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "station/panel/events.h"
#include "station/run/run.h"

namespace station {

// How a tile shows a run that ended with this exit: stopped only when a stop
// was asked and ended it.
TileState tileStateAfter(int exit, bool stopAsked);

class Board {
  public:
    // plan's sequence outlives the board; runs go to folders under out, records to target.
    Board(std::vector<Phone> phones, RunPlan plan, std::string out, std::string target,
          EventLog& events);
    ~Board();  // stops every run and waits for it
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Phones are numbered from 1.
    int phones() const { return static_cast<int>(mTiles.size()); }
    bool has(int64_t id) const { return id >= 1 && id <= phones(); }
    int steps() const { return static_cast<int>(mPlan.sequence->steps.size()); }
    const std::string& sequenceName() const { return mPlan.sequenceName; }

    // Every tile as the API shows it, and the last event they include.
    nlohmann::json tiles(uint64_t& lastEvent) const;

    struct StartRequest {
        int id = 0;
        std::optional<std::string> serial;  // a new serial for the tile (checked by the caller)
    };
    struct Started {
        bool closing = false;  // the board is closing: nothing started
        std::vector<int> started;
        std::vector<std::pair<int, std::string>> refused;  // id, why
    };
    // Starts each idle tile asked for, all in one batch folder.
    Started start(const std::vector<StartRequest>& which);
    // Asks every running run to stop; how many.
    std::size_t stopAll();
    // Asks one run to stop; false with why when the tile is not running.
    bool stop(int id, std::string& why);
    // The report of a run that ran on this board, from memory.
    std::optional<PhoneReport> report(const std::string& runId) const;
    // Starts nothing more.
    void close();

    Recorder& recorder() { return mRecorder; }

  private:
    struct Tile;
    // Under mMutex.
    nlohmann::json tileJson(const Tile& t) const;
    void publish(Tile& t, const nlohmann::json* step = nullptr);
    void begin(Tile& t, const std::string& batch);

    const RunPlan mPlan;
    const std::string mOut;
    EventLog& mEvents;
    Recorder mRecorder;
    mutable std::mutex mMutex;  // the tiles
    std::vector<std::unique_ptr<Tile>> mTiles;
    unsigned mBatches = 0;
    bool mClosing = false;
};

}  // namespace station
