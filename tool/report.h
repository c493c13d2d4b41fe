// How the tool reports: its exit codes, the error line, and the output on
// stdout, text or JSON, with a failed write to stdout counted as a failure.
#ifndef PLCRTU_TOOL_REPORT_H
#define PLCRTU_TOOL_REPORT_H

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace plctool {

// JSON values keep their fields in the order they were added, so that the
// output reads as the text output does.
using Json = nlohmann::ordered_json;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;  // the transaction failed, or the output could not be written
constexpr int EXIT_USAGE = 2;   // the command line was wrong

// A wrong command line: main prints the text and exits with EXIT_USAGE.
struct UsageError {
    std::string text;
};

// A piece of user input for an error line: at most a short prefix of it, so
// that a huge argument or file token does not become a huge message, with
// control characters (a NUL among them) written as \xNN so that none cuts
// or garbles the line.
std::string Shown(const std::string& input, std::size_t most = 40);

// printf into a line of at most 255 characters, for the reports' aligned
// columns; a longer result is cut there, never overrun.
template <typename... A>
std::string Format(const char* f, A... a) {
    char line[256];
    std::snprintf(line, sizeof line, f, a...);
    return line;
}

// Writes to stdout. A failed write is remembered, and Finish reports it.
void Out(const std::string& text);
// JSON as one line: compact, invalid UTF-8 replaced rather than refused.
std::string Dump(const Json& value);
// Flushes stdout; on a failed write prints the error and returns EXIT_FAILED,
// otherwise code.
int Finish(int code);

// The one shape of every --json output, whatever the command and however
// many steps (docs/tool.md): one object,
//   {"ok": true|false, "exit": 0|1|2, "error": null|"...", "steps": [...]}
// steps holding an object for each step done and, when one failed, an
// object for it with "ok": false and its "error"; the steps after it did not
// run and are not listed.
Json Envelope(const Json& steps, int exit, const std::string& error);

// Ends a run: prints the envelope when json is set, the error line (if any,
// and unless told: already printed) on stderr, and returns the exit code
// (EXIT_FAILED on a failed write).
int Conclude(bool json, const Json& steps, int exit, const std::string& error = "", bool told = false);

// Set when the command line asked for --json, so that a wrong command line
// is answered in JSON too.
void WantJson(bool on);
bool JsonWanted();

// Prints "plcrtu: error: text" on stderr (after flushing stdout) and
// returns EXIT_FAILED.
int Fail(const std::string& text);

}  // namespace plctool

#endif
