// Factory sequences: one step a line, with expectations on decoded fields,
// read and checked whole before anything is sent.
#include "station/plan/sequence.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace station {

namespace fs = std::filesystem;

namespace {

// The longest line a sequence may have; memory stays bounded whatever the file.
constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

base::Status loadSequence(const std::string& path, Sequence& seq, const Defines& defines) {
    (void)defines;
    using base::ErrorKind;
    using base::Status;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return Status::lastErrno(ErrorKind::Io, "cannot read the sequence " + path);
    }
    if (!S_ISREG(st.st_mode)) return {ErrorKind::Io, "the sequence " + path + " is not a file"};
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Status::lastErrno(ErrorKind::Io, "cannot read the sequence " + path);
    seq = Sequence{};
    seq.path = path;
    seq.folder = fs::absolute(fs::path(path)).parent_path().string();
    std::vector<char> buf(kMaxLine + 2);
    std::vector<Word> words;
    std::string error;
    for (int number = 1;; ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        errno = 0;
        in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.fail() && !in.eof() && in.gcount() == static_cast<std::streamsize>(buf.size()) - 1) {
            return {ErrorKind::Usage, where + "longer than " + std::to_string(kMaxLine) + " bytes"};
        }
        if (in.bad()) return Status::lastErrno(ErrorKind::Io, where + "cannot be read");
        if (in.gcount() == 0 && in.eof()) break;
        const bool delimited = !in.eof() && !in.fail();
        const std::string line(buf.data(), static_cast<std::size_t>(in.gcount()) - delimited);
        if (!splitLine(line, words, error)) return {ErrorKind::Usage, where + error};
        if (!words.empty()) {
            Step step;
            step.line = number;
            if (!parseStep(words, seq, step, error)) return {ErrorKind::Usage, where + error};
            if (step.kind == StepKind::Pull && fs::path(step.paths[1]).is_relative()) {
                seq.outputs.insert(fs::path(step.paths[1]).lexically_normal().string());
            }
            seq.steps.push_back(std::move(step));
        }
        if (in.eof()) break;
        if (in.fail()) return Status::lastErrno(ErrorKind::Io, where + "cannot be read");
    }
    if (seq.steps.empty()) return {ErrorKind::Usage, path + ": no steps"};
    return Status::ok();
}

bool Sequence::hasPrompts() const {
    for (const Step& s : steps) {
        if (s.kind == StepKind::Prompt) return true;
    }
    return false;
}

bool checkForPhones(const Sequence& seq, std::size_t phones, std::string& error) {
    if (phones < 2) return true;
    for (const Step& s : seq.steps) {
        if (s.kind == StepKind::Pull && fs::path(s.paths[1]).is_absolute()) {
            error = seq.path + ":" + std::to_string(s.line) + ": pull to the absolute path " +
                    printable(s.paths[1]) + " would be written by every phone; name it relative " +
                    "to the phone's folder";
            return false;
        }
    }
    return true;
}

}  // namespace station
