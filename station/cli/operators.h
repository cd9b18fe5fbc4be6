#pragma once
// Who answers a run's prompts on the command line: the person at the
// terminal, an answers file, or --yes. Each prints the run's notes.

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/cli/options.h"
#include "station/plan/sequence.h"
#include "station/run/operator.h"
#include "station/run/run.h"

namespace station::cli {

// What a run prints for the people at the station: each phone's step lines
// and notes, named by the unit's serial where it has one. While a prompt
// waits on the terminal the other phones' lines are kept back, and shown
// once it is answered, so the question is the last thing on the screen.
class Screen {
  public:
    Screen(std::ostream& out, std::mutex& printing, const std::vector<Phone>& phones);
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The lock of everything the run prints.
    std::mutex& printing() { return mPrinting; }
    bool several() const { return mSeveral; }
    // What a phone's lines go by: its unit's serial, else its address.
    std::string nameOf(const std::string& address) const;
    // For the lines said once a phone: "SERIAL (ADDRESS)", else the address.
    std::string fullNameOf(const std::string& address) const;
    // Under printing: one line, or kept while the screen is held.
    void line(const std::string& text);
    // Under printing: lines are kept from now on; release shows them, in order.
    void hold();
    void release();

  private:
    std::ostream& mOut;
    std::mutex& mPrinting;
    std::map<std::string, std::string> mSerials;  // by address, those that have one
    bool mSeveral;
    bool mHeld = false;
    std::vector<std::string> mKept;
};

// One line of an answers file: a prompt's pass or fail, or an ask's typed value.
struct AnswerLine {
    int line = 0;
    bool pass = false;
    bool isValue = false;
    std::string value;
};

// An answers file's answers in order: pass, fail or value TEXT a line, #
// starts a comment. Usage with FILE:LINE for any other line (a value over
// 256 bytes too), or with the path and errno when it cannot be read. It is
// read to this bound; a larger one is a usage error.
constexpr std::size_t kAnswersBound = 1024 * 1024;
base::Status readAnswers(const std::string& path, std::vector<AnswerLine>& answers);
// Whether the answers fit the sequence's prompts and asks in order (a
// prompt's pass or fail, an ask's value, a number for a number): Usage with
// FILE:LINE for the first that does not.
base::Status checkAnswers(const std::string& path, const std::vector<AnswerLine>& answers,
                          const Sequence& seq);

// The operator for a run of seq on the screen's phones: from --answers,
// --yes, else the terminal. A sequence with a prompt and no terminal (stdin
// is not one) is a usage error naming the options. Notes print on screen; a
// prompt on the terminal holds it while it waits.
base::Status chooseOperator(const Options& o, const Sequence& seq, Screen& screen,
                            std::unique_ptr<Operator>& out);

}  // namespace station::cli
