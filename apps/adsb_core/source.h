// Where record text comes from: the library's read-out (the program's
// library source, apps/vardo-adsb) or a file / standard input holding
// record text, e.g. a decoded-message recording of the service.
#ifndef VARDO_ADSB_SOURCE_H
#define VARDO_ADSB_SOURCE_H

#include <string>

namespace vardo {
namespace adsb {

class Source {
public:
    enum class Status {
        Data,     // text was appended
        Nothing,  // nothing pending now
        End,      // the stream has ended (end of file)
        Error,    // the stream failed; error() says why
    };
    virtual ~Source() = default;
    // Appends what is pending to out; never blocks.
    virtual Status read(std::string& out) = 0;
    // A descriptor to wait on with poll(), or -1 when there is none (the
    // caller then polls on a timer).
    virtual int fd() const { return -1; }
    virtual std::string name() const = 0;
    virtual std::string error() const { return std::string(); }
};

// Record text from a file, or standard input for "-". Reads at most 64 KiB
// per call, and only when poll() says there is something (so a pipe or a
// terminal never blocks the loop).
class FileSource : public Source {
public:
    FileSource() = default;
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    // False with a sentence in *error when the file cannot be opened.
    bool open(const std::string& path, std::string* error);
    Status read(std::string& out) override;
    int fd() const override { return fd_; }
    std::string name() const override { return path_ == "-" ? "stdin" : path_; }
    std::string error() const override { return error_; }

private:
    int fd_ = -1;
    bool owned_ = false;
    std::string path_, error_;
};

}  // namespace adsb
}  // namespace vardo

#endif
