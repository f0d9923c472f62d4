/*
 * Appends files to a program's bytes, finds them again from the end of the image, and unpacks them
 * into a new folder. Both directions share one little-endian layout, so a change to the fields
 * buildArchive writes needs the same change in readArchive. Reading starts at the fixed-size
 * trailer, whose offset leads to the first entry and whose count says how many must follow.
 * extractSelf holds the whole image in memory and has readArchive check it completely before
 * anything is created on disk.
 */
#include "windriver/package/PackageArchive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace package {
namespace {

constexpr char kMagic[8] = {'Q', 'O', 'S', 'F', 'X', '0', '1', '\0'};
// 20 bytes: the offset at 0, the file count at 8 and the magic at 12.
constexpr size_t kTrailer = 8 + 4 + 8;

void put(std::string* out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t get(const std::string& in, size_t at, int bytes)
{
    uint64_t value = 0;
    // Where char is signed, a byte such as 0xFF would widen to all ones and spoil the higher
    // bytes, hence the step through unsigned char.
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

// Keeps an entry inside the target folder. A NUL is refused too, since c_str() would end the path
// there and open a different name.
bool plainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::string buildArchive(const std::string& stub, const std::vector<ArchiveFile>& files)
{
    std::string out = stub;
    // With a stub of 1000 bytes and one 5-byte file "a", the entry takes 4+1+4+8+5 = 22 bytes, so
    // the trailer starts at 1022 and the image has 1042 bytes.
    const uint64_t offset = out.size();
    for (const ArchiveFile& f : files) {
        put(&out, f.name.size(), 4);
        out += f.name;
        put(&out, f.mode, 4);
        put(&out, f.data.size(), 8);
        out += f.data;
    }
    put(&out, offset, 8);
    put(&out, files.size(), 4);
    out.append(kMagic, sizeof kMagic);
    return out;
}

bool readArchive(const std::string& image, std::vector<ArchiveFile>* files, std::string* why)
{
    files->clear();
    if (image.size() < kTrailer || std::memcmp(image.data() + image.size() - 8, kMagic, 8) != 0) {
        *why = "no package archive in this program";
        return false;
    }
    const size_t end = image.size() - kTrailer;
    uint64_t at = get(image, end, 8);
    uint64_t count = get(image, end + 8, 4);
    for (uint64_t i = 0; i < count; ++i) {
        // `at` comes from the image; testing it against `end` first keeps the unsigned subtraction
        // from wrapping.
        if (at > end || end - at < 4) break;
        uint64_t nameLength = get(image, at, 4);
        at += 4;
        // The 12 bytes are the mode and the size. A 32-bit name length plus 12 cannot overflow 64
        // bits.
        if (end - at < nameLength + 12) break;
        ArchiveFile f;
        f.name = image.substr(at, nameLength);
        at += nameLength;
        // Drops the set-user-ID, set-group-ID and sticky bits an image might carry.
        f.mode = static_cast<uint32_t>(get(image, at, 4)) & 0777;
        uint64_t size = get(image, at + 4, 8);
        at += 12;
        // Compared with the room left, not as at + size, which a huge size could overflow.
        if (end - at < size || !plainName(f.name)) break;
        f.data = image.substr(at, size);
        at += size;
        files->push_back(std::move(f));
    }
    // Every break above ends here with too few files; spare bytes between the last entry and the
    // trailer also count as damage.
    if (files->size() != count || at != end) {
        *why = "the package archive is damaged";
        files->clear();
        return false;
    }
    return true;
}

uint32_t extractSelf(const std::string& imagePath, const std::string& target, std::string* why)
{
    std::string folder = target;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::ifstream in(imagePath, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
        *why = "cannot read " + imagePath;
        return 2;
    }
    std::vector<ArchiveFile> files;
    if (!readArchive(bytes.str(), &files, why)) return 13;  // the data is invalid
    // Makes the parents: "/a/b/c" gives "/a", then "/a/b". Results are ignored because a parent
    // may exist already; a real failure shows in the mkdir of the folder itself.
    for (size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1))
        ::mkdir(folder.substr(0, slash).c_str(), 0755);
    // Only into a folder made here and now: one that was there before may hold files, or
    // links, of somebody else's, and the files written here are run.
    if (::mkdir(folder.c_str(), 0755) != 0) {
        // Saved at once, as building the message may change errno.
        const int error = errno;
        *why = "cannot create " + folder + ": " + std::strerror(error);
        return error == EEXIST ? 183 : 3;  // it exists already; the path is not found
    }
    for (const ArchiveFile& f : files) {
        const std::string path = folder + "/" + f.name;
        // O_EXCL makes a second entry of the same name fail instead of overwriting the first. The
        // umask may narrow the mode given here, so fchmod sets it again later.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, f.mode);
        if (fd < 0) {
            *why = "cannot write " + path + ": " + std::strerror(errno);
            return 5;
        }
        size_t done = 0;
        while (done < f.data.size()) {
            ssize_t n = ::write(fd, f.data.data() + done, f.data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            // A write may take only part of the data; the loop goes on from there.
            done += static_cast<size_t>(n);
        }
        ::fchmod(fd, f.mode);
        if (::close(fd) != 0 || done != f.data.size()) {
            *why = "cannot write " + path;
            return 29;  // a write fault
        }
    }
    return 0;
}

}  // namespace package
