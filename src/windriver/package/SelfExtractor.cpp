// twsfx: the self-extracting stub of the driver package. The packer appends an archive to a
// copy of this program; run with "/T:<folder>" it makes that folder and writes the archive's
// files into it. A folder that exists already is refused (error 183), whoever made it: what
// is extracted gets run, so it goes only where nobody can have put anything before. "/C"
// (extract only) is accepted: extracting is all it ever does.
// Exit code 0 on success, else a Windows error number.
//
// Archive, after the stub: per file a 32-bit name length, the name, a 32-bit mode and a 64-bit
// size (little-endian) with the bytes; then the trailer: the archive's 64-bit offset, the
// 32-bit file count and the 8-byte magic "QOSFX01".
#include "windriver/package/PackageArchive.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>

int main(int argc, char** argv)
{
    std::string target;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() > 3 && (arg.compare(0, 3, "/T:") == 0 || arg.compare(0, 3, "/t:") == 0)) {
            target = arg.substr(3);
        } else if (arg != "/C" && arg != "/c" && arg != "/Q" && arg != "/q") {
            std::fprintf(stderr, "twsfx: unknown switch %s (use /T:<folder> [/C])\n", arg.c_str());
            return 87;
        }
    }
    if (target.empty()) {
        std::fprintf(stderr, "twsfx: no target folder (/T:<folder>)\n");
        return 87;
    }
    std::string why;
    uint32_t error = package::extractSelf("/proc/self/exe", target, &why);
    if (error != 0) std::fprintf(stderr, "twsfx: %s\n", why.c_str());
    return static_cast<int>(error);
}
