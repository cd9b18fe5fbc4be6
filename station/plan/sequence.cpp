// Factory sequences: one step a line, with expectations on decoded fields,
// read and checked whole before anything is sent.
#include "station/plan/sequence.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "base/fd.h"
#include "station/core/text.h"

namespace station {

namespace fs = std::filesystem;

namespace {

// The longest line a sequence may have; memory stays bounded whatever the file.
// A line with its values put in is held to it too.
constexpr std::size_t kMaxLine = 64 * 1024;

using Values = std::map<std::string, std::string>;

// The names a sequence's lines put in, so a --define that none of them uses is told.
using Names = std::set<std::string>;

// ${NAME} replaced by its value; $${ is a ${ as written. A value is never
// read again for names of its own, and never splits a word.
bool substitute(const std::string& text, const Values& values, Names& used, std::string& out,
                std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        if (text.compare(i, 3, "$${") == 0) {
            out += "${";
            i += 3;
            continue;
        }
        if (text.compare(i, 2, "${") != 0) {
            out += text[i++];
            continue;
        }
        const std::size_t close = text.find('}', i + 2);
        if (close == std::string::npos) {
            error = "'" + printable(text.substr(i)) + "' has no closing } (a ${ as written is $${)";
            return false;
        }
        const std::string name = text.substr(i + 2, close - i - 2);
        if (!isValueName(name)) {
            error = "'${" + printable(name) + "}' does not name a value " +
                    "(letters, digits and _, not starting with a digit)";
            return false;
        }
        used.insert(name);
        const auto found = values.find(name);
        if (found == values.end()) {
            error = "${" + name + "} is not set (set " + name + " VALUE, or --define " + name +
                    "=VALUE)";
            return false;
        }
        out += found->second;
        i = close + 1;
    }
    if (out.size() > kMaxLine) {
        error = "longer than " + std::to_string(kMaxLine) + " bytes with its values put in";
        return false;
    }
    return true;
}

// A word with its values put in; what came from outside quotes still does.
bool substitute(Word& w, const Values& values, Names& used, std::string& error) {
    std::string bare, quoted;
    if (!substitute(w.text.substr(0, w.unquotedPrefix), values, used, bare, error) ||
        !substitute(w.text.substr(w.unquotedPrefix), values, used, quoted, error)) {
        return false;
    }
    w.unquotedPrefix = bare.size();
    w.text = bare + quoted;
    return true;
}

// A word processor's quotes, which the reader takes as letters: a line that
// has them and does not read is told what they are.
std::string quotesHint(const std::string& line) {
    for (const char* q : {"\u201C", "\u201D", "\u2018", "\u2019", "\u201E", "\u00AB", "\u00BB"}) {
        if (line.find(q) != std::string::npos)
            return " (the line has typographic quotes, which read as letters: type \" or ')";
    }
    return "";
}

// A file being read: its identity, so an include of it again is a cycle.
struct Reading {
    std::string shown;
    dev_t device;
    ino_t inode;
};

class Loader {
  public:
    Loader(Sequence& seq, const Defines& defines)
        : mSeq(seq), mDefines(defines), mValues(defines) {}

    // from: the include that reads it, "a.seq:3", empty for the sequence itself.
    base::Status read(const std::string& path, const std::string& from);
    bool hasMainSteps() const { return mMainSteps > 0; }
    // Usage naming a --define that no line uses, with the names the lines do use.
    base::Status checkDefines() const;

  private:
    // Errors without the line's FILE:LINE, but for those an include passes on.
    base::Status line(const std::string& path, int number, std::vector<Word>& words);

    Sequence& mSeq;
    const Defines& mDefines;
    Values mValues;
    Names mUsed;
    std::vector<Reading> mReading;
    std::string mCleanupAt;  // where cleanup: is, once it is read
    std::size_t mMainSteps = 0;
    bool mTold = false;  // the error being returned already names its file and line
};

base::Status Loader::read(const std::string& path, const std::string& from) {
    using base::ErrorKind;
    using base::Status;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return Status::lastErrno(ErrorKind::Io, "cannot read the sequence " + path);
    }
    if (!S_ISREG(st.st_mode)) return {ErrorKind::Io, "the sequence " + path + " is not a file"};
    for (std::size_t i = 0; i < mReading.size(); ++i) {
        if (mReading[i].device != st.st_dev || mReading[i].inode != st.st_ino) continue;
        std::string chain;
        for (std::size_t k = i; k < mReading.size(); ++k) chain += mReading[k].shown + " -> ";
        return {ErrorKind::Usage, "a cycle: " + chain + path};
    }
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return Status::lastErrno(ErrorKind::Io, "cannot read the sequence " + path);
    mReading.push_back({path, st.st_dev, st.st_ino});
    mSeq.files.push_back(path);
    const std::string within = from.empty() ? "" : " (included from " + from + ")";
    std::vector<char> buf(kMaxLine + 2);
    std::vector<Word> words;
    std::string error;
    for (int number = 1;; ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        errno = 0;
        in.getline(buf.data(), static_cast<std::streamsize>(buf.size()));
        // Told here, the message names its line: an include passes it on as it is.
        mTold = true;
        if (in.fail() && !in.eof() && in.gcount() == static_cast<std::streamsize>(buf.size()) - 1) {
            return {ErrorKind::Usage,
                    where + "longer than " + std::to_string(kMaxLine) + " bytes" + within};
        }
        if (in.bad()) return Status::lastErrno(ErrorKind::Io, where + "cannot be read");
        mTold = false;
        if (in.gcount() == 0 && in.eof()) break;
        const bool delimited = !in.eof() && !in.fail();
        const std::string text(buf.data(), static_cast<std::size_t>(in.gcount()) - delimited);
        if (!splitLine(text, words, error)) {
            mTold = true;
            return {ErrorKind::Usage, where + error + quotesHint(text) + within};
        }
        if (!words.empty()) {
            Status done = line(path, number, words);
            if (!done && !mTold) {
                mTold = true;
                return {done.kind(), where + done.message() + quotesHint(text) + within};
            }
            if (!done) return done;
        }
        if (in.eof()) break;
        if (in.fail()) {
            mTold = true;
            return Status::lastErrno(ErrorKind::Io, where + "cannot be read");
        }
    }
    mReading.pop_back();
    return Status::ok();
}

// One line that has words: cleanup:, set, include, or a step.
base::Status Loader::line(const std::string& path, int number, std::vector<Word>& words) {
    using base::ErrorKind;
    std::string error;
    const std::string first = words[0].quoted ? "" : words[0].text;
    if (first == "cleanup:") {
        if (words.size() != 1) return {ErrorKind::Usage, "cleanup: stands on a line of its own"};
        // Else the including file's steps after the include would turn into
        // cleanup steps without a word about it where they are written.
        if (mReading.size() > 1)
            return {ErrorKind::Usage, "cleanup: in an included file; write it in " +
                                          mReading.front().shown + ", the sequence itself"};
        if (!mCleanupAt.empty())
            return {ErrorKind::Usage,
                    "a second cleanup: (the cleanup starts at " + mCleanupAt + ")"};
        if (mMainSteps == 0)
            return {ErrorKind::Usage,
                    "cleanup: with no steps before it: the sequence tests nothing"};
        mCleanupAt = path + ":" + std::to_string(number);
        return base::Status::ok();
    }
    if (first == "set") {
        if (words.size() != 3) return {ErrorKind::Usage, "set takes NAME VALUE"};
        const std::string& name = words[1].text;
        if (words[1].quoted || !isValueName(name)) {
            return {ErrorKind::Usage, "set: '" + printable(name) +
                                          "' is not a name (letters, digits and _, not "
                                          "starting with a digit)"};
        }
        std::string value;
        if (!substitute(words[2].text, mValues, mUsed, value, error))
            return {ErrorKind::Usage, "set " + name + ": " + error};
        // The command line's value stands over the sequence's.
        if (!mDefines.count(name)) mValues[name] = value;
        return base::Status::ok();
    }
    if (first == "include") {
        const std::string written = words.size() > 1 ? printable(words[1].text) : "";
        if (words.size() != 2 || words[1].text.empty())
            return {ErrorKind::Usage, "include takes one FILE"};
        std::string file;
        if (!substitute(words[1].text, mValues, mUsed, file, error))
            return {ErrorKind::Usage, "include " + written + ": " + error};
        const std::string full =
            fs::path(file).is_absolute() ? file : (fs::path(path).parent_path() / file).string();
        const std::string from = path + ":" + std::to_string(number);
        base::Status read = this->read(full, from);
        // What went wrong in the included file's lines names them; the file
        // itself missing, unreadable or a cycle is told at the include.
        if (read || mTold) return read;
        return {ErrorKind::Usage, "include " + written + ": " + read.message()};
    }
    for (Word& w : words) {
        if (!substitute(w, mValues, mUsed, error)) return {ErrorKind::Usage, error};
    }
    Step step;
    step.line = number;
    step.file = path;
    step.section = mCleanupAt.empty() ? Section::Main : Section::Cleanup;
    if (!parseStep(words, mSeq, step, error)) return {ErrorKind::Usage, error};
    if (step.kind == StepKind::Pull && fs::path(step.paths[1]).is_relative()) {
        mSeq.outputs.insert(fs::path(step.paths[1]).lexically_normal().string());
    }
    if (step.section == Section::Main) ++mMainSteps;
    mSeq.steps.push_back(std::move(step));
    return base::Status::ok();
}

base::Status Loader::checkDefines() const {
    for (const auto& [name, value] : mDefines) {
        if (mUsed.count(name) > 0) continue;
        const std::vector<std::string> used(mUsed.begin(), mUsed.end());
        std::string listed;
        for (const std::string& u : used) listed += (listed.empty() ? "" : ", ") + u;
        const std::string near = didYouMean(name, used);
        return {base::ErrorKind::Usage, "--define " + name + ": no line of " + mSeq.path +
                                            " uses ${" + name + "}" +
                                            (!near.empty()    ? near
                                             : listed.empty() ? " (it uses no ${NAME})"
                                                              : " (it uses " + listed + ")")};
    }
    return base::Status::ok();
}

}  // namespace

namespace {

// SHA-256 over items each told by its length, so no two plans give the same input.
class PlanDigest {
  public:
    PlanDigest() : mCtx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        mOk = mCtx && EVP_DigestInit_ex(mCtx.get(), EVP_sha256(), nullptr) == 1;
    }
    bool ok() const { return mOk; }
    void length(uint64_t n) {
        unsigned char le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(n >> (8 * i));
        bytes(le, sizeof le);
    }
    void item(const std::string& text) {
        length(text.size());
        bytes(text.data(), text.size());
    }
    void bytes(const void* data, std::size_t size) {
        mOk = mOk && EVP_DigestUpdate(mCtx.get(), data, size) == 1;
    }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        mOk = mOk && EVP_DigestFinal_ex(mCtx.get(), out, &size) == 1;
        static const char kDigits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text += kDigits[out[i] >> 4];
            text += kDigits[out[i] & 15];
        }
        return text;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> mCtx;
    bool mOk = false;
};

// A local input's bytes, its size first, into digest and (when given) own,
// the file's own hash: Io when it cannot be read whole, or changes size
// while it is read.
base::Status digestFile(const std::string& path, PlanDigest& digest, PlanDigest* own = nullptr) {
    using base::ErrorKind;
    using base::Status;
    const base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0)
        return Status::lastErrno(ErrorKind::Io, "cannot read " + path + " for the plan's hash");
    digest.length(static_cast<uint64_t>(st.st_size));
    std::vector<char> buf(64 * 1024);
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return Status::lastErrno(ErrorKind::Io, "cannot read " + path + " for the plan's hash");
        if (n == 0) break;
        digest.bytes(buf.data(), static_cast<std::size_t>(n));
        if (own != nullptr) own->bytes(buf.data(), static_cast<std::size_t>(n));
        total += static_cast<uint64_t>(n);
    }
    if (total != static_cast<uint64_t>(st.st_size))
        return {ErrorKind::Io, path + " changed while the plan's hash was taken"};
    return Status::ok();
}

}  // namespace

base::Status planHash(const Sequence& seq, std::string& hash,
                      std::map<std::string, std::string>* ownHashes) {
    PlanDigest digest;
    digest.item("kolvane plan 1");
    // Where the plan's pulls write by absolute path: those files are the run's too.
    std::set<std::string> pulledAbsolute;
    for (const Step& step : seq.steps) {
        if (step.kind == StepKind::Pull && fs::path(step.paths[1]).is_absolute())
            pulledAbsolute.insert(fs::path(step.paths[1]).lexically_normal().string());
    }
    for (const Step& step : seq.steps) {
        digest.item(toText(step.section));
        digest.item(step.text);
        std::vector<std::size_t> inputs;
        if (step.kind == StepKind::Push) inputs = {0};
        if (step.kind == StepKind::Compare) inputs = {0, 1};
        for (std::size_t k : inputs) {
            const fs::path p(step.paths[k]);
            // A file a pull of the run writes is the run's, not the plan's.
            if (p.is_relative() && seq.outputs.count(p.lexically_normal().string())) continue;
            if (p.is_absolute() && pulledAbsolute.count(p.lexically_normal().string())) continue;
            const std::string path = (p.is_absolute() ? p : seq.folder / p).string();
            PlanDigest own;
            if (base::Status read = digestFile(path, digest, &own); !read) return read;
            const std::string ownHash = own.hex();
            if (!own.ok())
                return {base::ErrorKind::Io, "the plan's hash cannot be taken: SHA-256 failed"};
            if (ownHashes != nullptr) (*ownHashes)[path] = ownHash;
        }
        // What a fixture measures is its program's: another program, another plan.
        if (step.kind == StepKind::Exec) {
            if (base::Status read = digestFile(step.program, digest); !read) return read;
        }
    }
    hash = digest.hex();
    if (!digest.ok())
        return {base::ErrorKind::Io, "the plan's hash cannot be taken: SHA-256 failed"};
    return base::Status::ok();
}

base::Status checkInput(const Sequence& seq, const std::string& path) {
    const auto it = seq.inputs.find(path);
    if (it == seq.inputs.end()) return base::Status::ok();
    PlanDigest ignored, own;
    base::Status read = digestFile(path, ignored, &own);
    if (read && own.hex() == it->second && own.ok()) return base::Status::ok();
    return {
        base::ErrorKind::Usage,
        path + " changed since the plan was read" +
            (read ? std::string() : " (" + read.message() + ")") +
            ": its hash names other bytes; start the station again to run the plan it holds now"};
}

bool isValueName(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
}

base::Status loadSequence(const std::string& path, Sequence& seq, const Defines& defines,
                          const std::string& fixtures) {
    seq = Sequence{};
    seq.path = path;
    seq.folder = fs::absolute(fs::path(path)).parent_path().string();
    seq.fixtures = fixtures.empty() ? (fs::path(seq.folder) / "fixtures").string()
                                    : fs::absolute(fixtures).string();
    Loader loader(seq, defines);
    if (base::Status read = loader.read(path, ""); !read) return read;
    if (!loader.hasMainSteps()) return {base::ErrorKind::Usage, path + ": no steps"};
    if (base::Status defined = loader.checkDefines(); !defined) return defined;
    return planHash(seq, seq.planHash, &seq.inputs);
}

bool Sequence::hasPrompts() const {
    for (const Step& s : steps) {
        if (s.kind == StepKind::Prompt || s.kind == StepKind::Ask) return true;
    }
    return false;
}

bool checkForPhones(const Sequence& seq, std::size_t phones, std::string& error) {
    if (phones < 2) return true;
    for (const Step& s : seq.steps) {
        if (s.kind == StepKind::Pull && fs::path(s.paths[1]).is_absolute()) {
            error = (s.file.empty() ? seq.path : s.file) + ":" + std::to_string(s.line) +
                    ": pull to the absolute path " + printable(s.paths[1]) +
                    " would be written by every phone; name it relative " + "to the phone's folder";
            return false;
        }
    }
    return true;
}

}  // namespace station
