#pragma once
// Who answers a run's prompts on the command line: the person at the
// terminal, an answers file, or --yes. Each prints the run's notes.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/cli/options.h"
#include "station/plan/sequence.h"
#include "station/run/operator.h"

namespace station::cli {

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

// The operator for a run of seq on this many phones: from --answers, --yes,
// else the terminal. A sequence with a prompt and no terminal (stdin is not
// one) is a usage error naming the options. Notes and prompts print under
// printing, the lock the run's step lines take.
base::Status chooseOperator(const Options& o, const Sequence& seq, std::size_t phones,
                            std::mutex& printing, std::unique_ptr<Operator>& out);

}  // namespace station::cli
