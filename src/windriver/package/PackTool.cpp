// twpack (build tool): twpack OUTPUT STUB FILE... writes the stub followed by the archive of
// the files (each under its own file name; executable files stay executable).
#include "windriver/package/PackageArchive.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// Succeeds only if the file opened: a failed open leaves the stream in a failed state, which the
// returned flag reports.
bool readWhole(const std::string& path, std::string* data)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    *data = out.str();
    // Tests the input stream, not the output: copying an empty file marks only `out` as failed, so
    // an empty file still counts as read.
    return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: twpack OUTPUT STUB FILE...\n");
        return 2;
    }
    std::string stub;
    if (!readWhole(argv[2], &stub)) {
        std::fprintf(stderr, "twpack: cannot read %s\n", argv[2]);
        return 1;
    }
    std::vector<package::ArchiveFile> files;
    for (int i = 3; i < argc; ++i) {
        package::ArchiveFile f;
        std::string path = argv[i];
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the
        // name; "bin/setup.exe" gives "setup.exe".
        f.name = path.substr(path.rfind('/') + 1);
        struct stat st{};
        if (!readWhole(path, &f.data) || ::stat(path.c_str(), &st) != 0) {
            std::fprintf(stderr, "twpack: cannot read %s\n", argv[i]);
            return 1;
        }
        // Any one execute bit is enough: 0700 becomes 0755, while 0640 becomes 0644.
        f.mode = (st.st_mode & 0111) ? 0755 : 0644;
        files.push_back(std::move(f));
    }
    const std::string out = package::buildArchive(stub, files);
    // Opened only after every input was read, so an unreadable input leaves an earlier output
    // untouched.
    std::ofstream o(argv[1], std::ios::binary | std::ios::trunc);
    o.write(out.data(), static_cast<std::streamsize>(out.size()));
    // Closing flushes the buffer first, so the check below also sees a late write error.
    o.close();
    if (!o || ::chmod(argv[1], 0755) != 0) {
        std::fprintf(stderr, "twpack: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
