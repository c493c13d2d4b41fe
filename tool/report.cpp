/*
 * Sends the tool's output to stdout and remembers a failed write until the run ends, when Finish
 * turns it into an error line and an exit code.
 */
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/data/textfile.h"
#include "host/data/values.h"

namespace plctool {

namespace {

bool outfailed = false;
// The errno of the first failure only, since later ones tend to be consequences. 0 means the
// library gave no reason, and Finish then prints "write error".
int outerrno = 0;

void NoteFailure() {
    if (!outfailed) outerrno = errno;
    outfailed = true;
}

}  // namespace

std::string Shown(const std::string& input, std::size_t most) { return plchost::Excerpt(input, most); }

void Out(const std::string& text) {
    if (text.empty()) return;
    // Cleared because fwrite need not set errno on failure; a stale value would name the wrong
    // cause.
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) NoteFailure();
}

std::string Dump(const Json& value) { return plchost::JsonText(value); }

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

namespace {
bool jsonwanted = false;
}

void WantJson(bool on) { jsonwanted = on; }
bool JsonWanted() { return jsonwanted; }

Json Envelope(const Json& steps, int exit, const std::string& error) {
    Json j;
    j["ok"] = exit == EXIT_OK;
    j["exit"] = exit;
    j["error"] = error.empty() ? Json(nullptr) : Json(error);
    j["steps"] = steps;
    return j;
}

int Conclude(bool json, const Json& steps, int exit, const std::string& error, bool told) {
    // The envelope carries the code passed in. A write that fails after it was built shows only in
    // the returned code.
    if (json) Out(Dump(Envelope(steps, exit, error)) + "\n");
    const int code = Finish(exit);
    if (!error.empty() && !told) std::fprintf(stderr, "plcrtu: error: %s\n", error.c_str());
    return code;
}

int Fail(const std::string& text) {
    // The result is dropped because the answer is EXIT_FAILED either way; the call is for the
    // flush, so that output precedes the error line.
    Finish(EXIT_OK);
    std::fprintf(stderr, "plcrtu: error: %s\n", text.c_str());
    return EXIT_FAILED;
}

}  // namespace plctool
