// kolvane_payload FILE BYTES: the file factory.seq pushes and pulls back,
// shipped beside it. Pseudo-random bytes, so a chunk lost, repeated or
// reordered on the way differs; the same bytes on every build, so a package
// rebuilt from the same source is the same package.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kolvane_payload FILE BYTES\n");
        return 2;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long size = std::strtoull(argv[2], &end, 10);
    if (errno != 0 || end == argv[2] || *end != '\0') {
        std::fprintf(stderr, "kolvane_payload: not a size: %s\n", argv[2]);
        return 2;
    }
    // Whole under its name or not there: another build may write it too, and a
    // station may read it meanwhile.
    const std::string tmp = std::string(argv[1]) + ".tmp-" + std::to_string(getpid());
    std::FILE* out = std::fopen(tmp.c_str(), "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "kolvane_payload: cannot write %s: %s\n", argv[1],
                     std::strerror(errno));
        return 1;
    }
    // xorshift64*, seeded with a constant.
    std::uint64_t state = 0x6b6f6c76616e6531ull;
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        bytes[i] = static_cast<unsigned char>((state * 0x2545f4914f6cdd1dull) >> 56);
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (std::fclose(out) != 0 || !written || std::rename(tmp.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "kolvane_payload: cannot write %s: %s\n", argv[1],
                     std::strerror(errno));
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
