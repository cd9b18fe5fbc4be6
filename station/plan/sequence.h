#pragma once
// A factory sequence: one step a line, read and checked whole before
// anything is sent.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "station/plan/step.h"

namespace station {

struct Sequence {
    std::string path;
    std::string folder;       // where its own input files are
    std::string fixtures;     // where its exec steps' programs are (folder/fixtures unless named)
    std::vector<Step> steps;  // the main steps, then the cleanup steps (Step::section)
    std::set<std::string> outputs;   // local files its pulls write, relative to a phone's folder
    std::vector<std::string> files;  // every file read: the sequence, then its includes in order
    std::string planHash;            // planHash's, once loadSequence has read it whole
    // Each local input the hash read (a file a push sends or a compare
    // reads), by the path the run reads it at: its own SHA-256 then.
    std::map<std::string, std::string> inputs;
    bool hasPrompts() const;
};

// NAME=VALUE from --define: over the sequence's own `set NAME VALUE`.
using Defines = std::map<std::string, std::string>;
// A value's name: letters, digits and _, not starting with a digit.
bool isValueName(const std::string& name);

// The whole sequence, read and checked before anything is sent: Io with the
// path and errno when it cannot be read, Usage with "FILE:LINE: why" for the
// first line that cannot run.
// Every include read and every ${NAME} replaced before any step is checked;
// then its planHash.
// fixtures names the folder of exec steps' programs; empty: `fixtures` beside
// the sequence.
base::Status loadSequence(const std::string& path, Sequence& sequence, const Defines& defines = {},
                          const std::string& fixtures = "");
// Which plan ran, as SHA-256 in hex: every step of the expanded plan in
// order, each as it runs (its section, its words with every ${NAME} put in,
// from whichever file), and the bytes of every local file a push sends or a
// compare reads (but those a pull of the run writes), and of every program
// an exec runs. So an include's step,
// a value from set or --define, or a pushed file's byte changes it; a
// comment, a blank line, the spacing between words, or which file a step
// is written in does not, as none of them changes what is sent or judged.
// Io with the path and errno when an input cannot be read.
// ownHashes, when given, gets each local input's own hash (Sequence::inputs).
base::Status planHash(const Sequence& sequence, std::string& hash,
                      std::map<std::string, std::string>* ownHashes = nullptr);
// Whether path, when it is one of the plan's inputs, still holds the bytes
// its hash read: Usage naming it when it changed or cannot be read, so the
// plan the hash names is never run on other inputs (a file replaced while a
// station serves).
base::Status checkInput(const Sequence& sequence, const std::string& path);
// What a sequence cannot do on several phones at once (a pull to one absolute path).
bool checkForPhones(const Sequence& sequence, std::size_t phones, std::string& error);

}  // namespace station
