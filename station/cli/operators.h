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

// An answers file's verdicts in order: one pass or fail a line, # starts a
// comment. Usage with FILE:LINE for any other line, or with the path and
// errno when it cannot be read.
// An answers file is read to this bound; a larger one is a usage error.
constexpr std::size_t kAnswersBound = 1024 * 1024;
base::Status readAnswers(const std::string& path, std::vector<bool>& passes);

// The operator for a run of seq on this many phones: from --answers, --yes,
// else the terminal. A sequence with a prompt and no terminal (stdin is not
// one) is a usage error naming the options. Notes and prompts print under
// printing, the lock the run's step lines take.
base::Status chooseOperator(const Options& o, const Sequence& seq, std::size_t phones,
                            std::mutex& printing, std::unique_ptr<Operator>& out);

}  // namespace station::cli
