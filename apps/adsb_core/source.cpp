/*
 * Reads record text from a file or standard input without waiting. open() sets the descriptor that
 * read() then checks with a zero-timeout poll before each single read, and the destructor closes
 * it only if open() created it.
 */
#include "source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace vardo {
namespace adsb {

FileSource::~FileSource()
{
    if (owned_ && fd_ >= 0)
        ::close(fd_);
}

bool FileSource::open(const std::string& path, std::string* error)
{
    path_ = path;
    if (path == "-") {
        // Standard input belongs to the process, so it is marked as not owned and stays open.
        fd_ = 0;
        owned_ = false;
        return true;
    }
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        if (error)
            *error = "cannot open the record file " + path + ": " + std::strerror(errno);
        return false;
    }
    owned_ = true;
    return true;
}

Source::Status FileSource::read(std::string& out)
{
    if (fd_ < 0)
        return Status::End;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 0);
    if (r < 0)
        return errno == EINTR ? Status::Nothing : Status::Error;
    // A regular file polls as ready even at its end, so its end is found by the zero-length read
    // below, as is the hang-up of a pipe.
    if (r == 0)
        return Status::Nothing;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        return Status::Data;
    }
    if (n == 0)
        return Status::End;
    if (errno == EINTR || errno == EAGAIN)
        return Status::Nothing;
    error_ = "reading " + name() + " failed: " + std::strerror(errno);
    return Status::Error;
}

}  // namespace adsb
}  // namespace vardo
