#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plctool {

namespace {

constexpr std::size_t SHOWN_MAX = 40;  // characters of an input echoed in a message

bool outfailed = false;
int outerrno = 0;

void NoteFailure() {
    if (!outfailed) outerrno = errno;
    outfailed = true;
}

}  // namespace

std::string Shown(const std::string& input) {
    if (input.size() <= SHOWN_MAX) return input;
    return input.substr(0, SHOWN_MAX) + "... (" + std::to_string(input.size()) + " characters)";
}

void Out(const std::string& text) {
    if (text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) NoteFailure();
}

std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

int Finish(int code) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) NoteFailure();
    if (outfailed) {
        std::fprintf(stderr, "plcrtu: error: cannot write the output: %s\n",
                     outerrno ? std::strerror(outerrno) : "write error");
        return EXIT_FAILED;
    }
    return code;
}

int Fail(const std::string& text) {
    Finish(EXIT_OK);
    std::fprintf(stderr, "plcrtu: error: %s\n", text.c_str());
    return EXIT_FAILED;
}

}  // namespace plctool
