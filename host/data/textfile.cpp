/*
 * Reads text files within limits on file size and line length, and makes arbitrary bytes fit for
 * messages. Open accepts regular files and clears the reading state, Next takes lines out of a
 * buffer that Fill refills, and ReadTextFile joins the lines into one string. The messages go
 * through Excerpt and Printable, which rely on Utf8Sequence to tell characters from stray bytes.
 * After a failure Next closes the file, so later calls return false at once.
 */
#include "host/data/textfile.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <sys/types.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace plchost {

namespace {

#if defined(_WIN32)
using StatBuf = struct _stat64;
#else
using StatBuf = struct stat;
#endif

// What a path names when it is not a regular file, for the message.
const char* NotAFile(const StatBuf& st) {
#if defined(_WIN32)
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) return "a directory";
    if ((st.st_mode & _S_IFMT) == _S_IFCHR) return "a device";
    if ((st.st_mode & _S_IFMT) == _S_IFIFO) return "a pipe";
    if ((st.st_mode & _S_IFMT) != _S_IFREG) return "not a regular file";
#else
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
#endif
    // Null means a regular file, the one case in which Open goes on.
    return nullptr;
}

}  // namespace

#if defined(_WIN32)
bool WidePath(const std::string& path, std::wstring& wide) {
    wide.clear();
    // MultiByteToWideChar fails on a length of 0, so the empty path is settled first.
    if (path.empty()) return true;
    // This call measures, the one below converts. As the length is passed, n counts no terminating
    // null. Bytes that are not UTF-8 make it fail, and the callers then fall back to the narrow
    // functions.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (n <= 0) return false;
    wide.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), &wide[0], n);
    return true;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
    std::wstring wide, wmode;
    if (!WidePath(path, wide)) return std::fopen(path.c_str(), mode);
    for (const char* m = mode; *m; ++m) wmode += static_cast<wchar_t>(*m);
    return _wfopen(wide.c_str(), wmode.c_str());
}
#else
std::FILE* OpenFile(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }
#endif

TextFile::TextFile(std::string what, TextLimits limits) : what_(std::move(what)), limits_(limits) {}

std::string TextFile::Name() const { return what_ + " " + Excerpt(path_, 200); }

std::string TextFile::Where() const { return Name() + ":" + std::to_string(lineno_) + ": "; }

bool TextFile::Open(const std::string& path, std::string& error) {
    // Set before anything can fail, because Name() puts path_ into the messages.
    path_ = path;
    file_.reset();
    have_ = at_ = total_ = 0;
    lineno_ = 0;
    eof_ = false;
    auto refuse = [&](const char* kind) {
        error = Name() + ": " + kind + ", not a file";
        return false;
    };
    // Takes the error number as a value, since a close() before the message is built may change
    // errno.
    auto failed = [&](int e) {
        error = "cannot open the " + Name() + ": " + std::strerror(e);
        return false;
    };
    StatBuf st{};
#if defined(_WIN32)
    std::wstring wide;
    const int r = WidePath(path, wide) ? _wstat64(wide.c_str(), &st) : _stat64(path.c_str(), &st);
    if (r != 0) return failed(errno);
    if (const char* kind = NotAFile(st)) return refuse(kind);
    file_.reset(OpenFile(path, "rb"));
    if (!file_) return failed(errno);
    // Asked again of the open file, as the path may have come to name something else since the
    // first check.
    if (_fstat64(_fileno(file_.get()), &st) != 0) return failed(errno);
    if (const char* kind = NotAFile(st)) {
        file_.reset();
        return refuse(kind);
    }
#else
    // Refused before it is opened where possible: opening a device may do
    // something (a tape rewinds, a modem line hangs up).
    if (::stat(path.c_str(), &st) != 0) return failed(errno);
    if (const char* kind = NotAFile(st)) return refuse(kind);
    // Without O_NONBLOCK, opening a FIFO put there since the check waits
    // for a writer, without end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return failed(e);
    }
    // fstat described what was really opened, whatever the path names by now.
    if (const char* kind = NotAFile(st)) {
        ::close(fd);
        return refuse(kind);
    }
    // The flag was for the opening alone; the reads that follow are to block as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // On success the stream owns fd and closes it; on failure fd has to be closed here.
    file_.reset(::fdopen(fd, "rb"));
    if (!file_) {
        const int e = errno;
        ::close(fd);
        return failed(e);
    }
#endif
    if (static_cast<unsigned long long>(st.st_size) > limits_.maxbytes) {
        error = Name() + ": " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(limits_.maxbytes) +
                " a " + what_ + " may hold";
        file_.reset();
        return false;
    }
    return true;
}

bool TextFile::Fill(std::string& error) {
    at_ = 0;
    have_ = std::fread(buf_, 1, sizeof buf_, file_.get());
    // No bytes means an error or the end. The end returns true with eof_ set, so Next has to test
    // eof_ after the call.
    if (have_ == 0) {
        if (std::ferror(file_.get())) {
            error = "cannot read the " + Name() + ": " + std::strerror(errno);
            return false;
        }
        eof_ = true;
        return true;
    }
    // The file may grow while it is read: the bound is on what is read.
    total_ += have_;
    if (total_ > limits_.maxbytes) {
        error = Name() + ": more than the " + std::to_string(limits_.maxbytes) + " bytes a " + what_ + " may hold";
        return false;
    }
    return true;
}

// False stands for the end of the file as well as for a failure; an empty error marks the end.
bool TextFile::Next(std::string& line, std::string& error) {
    error.clear();
    line.clear();
    if (!file_) return false;
    // Tells an empty line from the end of the file: a newline as the last byte does not add
    // another line, while a last line without one still counts.
    bool any = false;
    for (;;) {
        if (at_ == have_) {
            if (eof_ || !Fill(error)) break;
            if (eof_) break;
        }
        const char* start = buf_ + at_;
        const auto* nl = static_cast<const char*>(std::memchr(start, '\n', have_ - at_));
        const std::size_t n = nl ? static_cast<std::size_t>(nl - start) : have_ - at_;
        any = true;
        // Tested before appending, so line holds at most maxline + 1 characters however long the
        // file's line is.
        if (line.size() + n > limits_.maxline + 1) {  // + 1: a '\r' before the '\n'
            // The line has not been counted yet, and the message has to name it.
            ++lineno_;
            error = Where() + "a line longer than " + std::to_string(limits_.maxline) + " characters";
            file_.reset();
            return false;
        }
        line.append(start, n);
        at_ += n;
        if (nl) {
            ++at_;
            break;
        }
    }
    if (!error.empty()) {
        file_.reset();
        return false;
    }
    if (!any) return false;
    ++lineno_;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Catches a line of maxline + 1 characters without a '\r' at its end. With a limit of 4096,
    // 4097 characters pass only if the last was the '\r' just removed.
    if (line.size() > limits_.maxline) {
        error = Where() + "a line longer than " + std::to_string(limits_.maxline) + " characters";
        file_.reset();
        return false;
    }
    return true;
}

bool ReadTextFile(const std::string& path, const std::string& what, TextLimits limits, std::string& text,
                  std::string& error) {
    text.clear();
    TextFile file(what, limits);
    if (!file.Open(path, error)) return false;
    std::string line;
    while (file.Next(line, error)) {
        if (file.Line() == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
        // Each line ends in a single '\n' here, even a last line that had none in the file.
        text += line;
        text += '\n';
    }
    return error.empty();
}

std::string Printable(std::string_view text, bool backslash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // 0x1B becomes \x1B: the high four bits pick digit 1, the low four digit 11, which is B.
    auto escape = [&](unsigned char c) {
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Doubled, so that a backslash in the text cannot be taken for the start of an escape.
        if (c == '\\' && backslash) {
            out += "\\\\";
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // A well-formed UTF-8 sequence stands as it is, but for the C1
        // controls U+0080 to U+009F, which terminals obey as escapes; every
        // other byte is shown as \xNN.
        std::size_t len = Utf8Sequence(text, i);
        // The test of len guards the look at text[i + 1]. For C2 9B good is false: C2 is escaped
        // alone, then 9B as a stray byte, giving \xC2\x9B.
        const bool good = len > 1 && !(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (!good) len = 1;
        for (std::size_t k = 0; k < len; ++k) {
            if (good) out += text[i + k];
            else escape(static_cast<unsigned char>(text[i + k]));
        }
        i += len;
    }
    return out;
}

std::size_t Utf8Sequence(std::string_view text, std::size_t i) {
    const std::size_t n = text.size();
    if (i >= n) return 0;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return 1;
    // C0 and C1 could start only overlong forms, and F5 and above lie past U+10FFFF, so they give
    // 0 like the stray bytes 80 to BF.
    const std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // Also refuses a sequence cut short by the end of the text, which keeps the reads below in
    // range.
    if (!len || i + len > n) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
    const auto c1 = static_cast<unsigned char>(text[i + 1]);
    // ED A0 80 would be U+D800, F4 90 80 80 would be U+110000, and E0 80 80 a long form of U+0000.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
        return 0;  // overlong, a surrogate, past U+10FFFF
    return len;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = Utf8Sequence(text, i);
        // Going on with a length of 0 would leave i where it is and the loop without an end.
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string Utf8Replaced(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = Utf8Sequence(text, i);
        if (len == 0) {
            // U+FFFD, one for each bad byte. Moving on by a single byte keeps what follows: E2 82
            // 41 gives two of them and then A.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string Excerpt(std::string_view input, std::size_t most) {
    // The cut is made by bytes and may split a UTF-8 sequence, whose first bytes then show as
    // \xNN.
    std::string out = Printable(input.substr(0, most), false);
    if (input.size() > most) out += "... (" + std::to_string(input.size()) + " characters)";
    return out;
}

}  // namespace plchost
