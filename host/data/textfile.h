// Reading the files a user hands the host (tag files, trace files, value
// files) as hostile input: a regular file only, never a directory, a FIFO or
// a device (which could block, or never end), bounded in bytes and in the
// length of a line, so that no file costs more memory or time than the
// limits say. Every error names the file.
#ifndef PLCRTU_HOST_TEXTFILE_H
#define PLCRTU_HOST_TEXTFILE_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace plchost {

struct TextLimits {
    std::size_t maxbytes = 0;  // the whole file
    std::size_t maxline = 0;   // one line, without its line break
};

// One file, line by line. what names the kind of file in messages ("tag
// file", "trace file").
class TextFile {
public:
    TextFile(std::string what, TextLimits limits);
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    // Opens path if it is a regular file. A FIFO is opened without waiting
    // for a writer and refused; what the path names is checked again on the
    // opened file, so that a swap after the first check is caught.
    bool Open(const std::string& path, std::string& error);
    // The next line, without its "\n" or "\r\n". False at the end of the
    // file, or on an error (a line or the file too long, a read error), when
    // error is set; at the end error is left empty.
    bool Next(std::string& line, std::string& error);
    // The number of the line Next returned last, from 1.
    unsigned long Line() const { return lineno_; }
    // "tag file tags.csv", "tag file tags.csv:12: " for messages.
    std::string Name() const;
    std::string Where() const;

private:
    bool Fill(std::string& error);

    std::string what_, path_;
    TextLimits limits_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, std::fclose};
    char buf_[65536];
    std::size_t have_ = 0, at_ = 0;
    std::size_t total_ = 0;
    unsigned long lineno_ = 0;
    bool eof_ = false;
};

// Opens a file for writing or reading by a path in UTF-8, as the tool takes
// its arguments on every system (on Windows through the wide calls).
std::FILE* OpenFile(const std::string& path, const char* mode);
#if defined(_WIN32)
// The path as Windows' wide characters; false when it is not UTF-8 (a path
// in the ANSI code page, as GetModuleFileNameA gives it).
bool WidePath(const std::string& path, std::wstring& wide);
#endif

// The whole file as one string, within the limits (each line checked too).
// A UTF-8 byte order mark at the start is dropped.
bool ReadTextFile(const std::string& path, const std::string& what, TextLimits limits, std::string& text,
                  std::string& error);

// The length of the well-formed UTF-8 sequence at text[i] (no overlong
// form, no surrogate, at most U+10FFFF; an ASCII byte is 1), 0 where the
// bytes there are none.
std::size_t Utf8Sequence(std::string_view text, std::size_t i);
bool IsUtf8(std::string_view text);

// Text from a controller or a file made safe for a terminal: control
// characters (C0, DEL, and the C1 controls U+0080 to U+009F) and every byte
// that is not well-formed UTF-8 as \xNN, and (with backslash) a backslash as
// \\, so that no escape sequence reaches the terminal and the bytes can be
// told apart.
std::string Printable(std::string_view text, bool backslash = true);

// The text as well-formed UTF-8, each byte that is not part of a well-formed
// sequence replaced by U+FFFD: for
// text that must be UTF-8 (HTML, Prometheus label values) and may hold any
// byte (a device path, a name, a controller's error).
std::string Utf8Replaced(std::string_view text);

// A piece of input for an error line: at most most bytes of it, made
// Printable (a backslash left as it is, as in a Windows path), and the full
// length said when it was cut.
std::string Excerpt(std::string_view input, std::size_t most = 40);

}  // namespace plchost

#endif
