// plcrtu: the reference host. It drives the driver exactly as a host
// application does and shows what goes on the wire.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <unistd.h>
#endif


#include "plcrtu/plcrtu_version.h"
#include "decode.h"
#include "host/areas.h"
#include "host/driver.h"
#include "host/modbus.h"
#include "host/session.h"
#include "host/trace.h"
#include "host/transport.h"
#include "sim/sim.h"
#include "sim/simserve.h"

namespace plchost {
namespace {

constexpr int EXIT_FAILED = 1;  // the transaction failed
constexpr int EXIT_USAGE = 2;   // the command line was wrong

// What one reply can carry: a byte count of one byte.
constexpr unsigned MAXREADWORDS = 125;
constexpr unsigned MAXREADGROUPS = 125;

const char* const USAGE =
    "usage: plcrtu [options] COMMAND ARGS... [then COMMAND ARGS...]\n"
    "\n"
    "commands:\n"
    "  read ELEMENT [COUNT]        read COUNT words (bit areas: COUNT groups of 16 bits)\n"
    "  write ELEMENT VALUE...      write words (function 06 for one, 16 for more)\n"
    "  set ELEMENT on|off          switch one bit\n"
    "  block-read ELEMENT COUNT    read up to 640 words in frames of 32\n"
    "  block-write ELEMENT VALUE...|--from FILE   write up to 3200 words in frames of 32\n"
    "  frames COMMAND ARGS...      print the frames and the plan of a command, no I/O\n"
    "  decode HEX...               explain a request or reply frame\n"
    "  sim --pty [--link PATH] | sim --tcp HOST:PORT   serve the simulated controller\n"
    "\n"
    "An ELEMENT is an area letter and an element number: N100, d10, M8000, Y5.\n"
    "Values are 0 to 65535, -32768 to -1, or hex 0x0000 to 0xFFFF.\n"
    "Several commands can run on one connection, joined by 'then'.\n"
    "\n"
    "options:\n"
    "  --station N        Modbus station, 1 to 247 (default 1)\n"
    "  --sim              the simulated controller in this process (default)\n"
    "  --serial DEVICE    a serial line: /dev/ttyUSB0, COM3\n"
    "  --baud N --parity N|E|O --stop 1|2   line settings (default 19200 N 1)\n"
    "  --tcp HOST:PORT    RTU frames over TCP (a serial device server)\n"
    "  --timeout MS       reply timeout (default: from the baud rate and the reply length)\n"
    "  --retries N        tries per frame (default 3)\n"
    "  --json             JSON output\n"
    "  --trace            print every frame sent (->) and received (<-) with a timestamp, on stderr\n"
    "  --driver PATH      the driver library (default: the one beside this program)\n"
    "  --fault LIST       simulator faults: drop=P,corrupt=P,truncate=P,delay=P,station=P,\n"
    "                     exception=P,delayms=MS,excode=N\n"
    "  --seed N           seed of the simulator's faults (default 1)\n";

struct Options {
    std::string driver;
    unsigned station = 1;
    bool json = false;
    bool trace = false;
    enum class Link { sim, serial, tcp } link = Link::sim;
    std::string device, tcpaddr, from, fault, linkpath;
    bool pty = false;
    LineSettings line;
    unsigned timeoutms = 0, tries = 3;
    std::uint64_t seed = 1;
};

struct UsageError {
    std::string text;
};

bool ParseUnsigned(const std::string& s, unsigned long long max, unsigned long long& out) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    errno = 0;
    out = std::strtoull(s.c_str(), nullptr, 10);
    return errno == 0 && out <= max;
}

unsigned OptionNumber(const std::string& name, const std::string& value, unsigned long long lo,
                      unsigned long long hi) {
    unsigned long long v;
    if (!ParseUnsigned(value, hi, v) || v < lo)
        throw UsageError{"bad value '" + value + "' for " + name + ": expected " + std::to_string(lo) + " to " +
                         std::to_string(hi)};
    return static_cast<unsigned>(v);
}

// A word value: 0 to 65535, -32768 to -1 (two's complement) or 0x0000 to 0xFFFF.
bool ParseWord(const std::string& s, std::uint16_t& out) {
    unsigned long long v;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        const std::string h = s.substr(2);
        if (h.empty() || h.size() > 4) return false;
        for (char c : h)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        out = static_cast<std::uint16_t>(std::strtoul(h.c_str(), nullptr, 16));
        return true;
    }
    if (!s.empty() && s[0] == '-') {
        if (!ParseUnsigned(s.substr(1), 32768, v) || v == 0) return false;
        out = static_cast<std::uint16_t>(65536 - v);
        return true;
    }
    if (!ParseUnsigned(s, 65535, v)) return false;
    out = static_cast<std::uint16_t>(v);
    return true;
}

std::string WordHelp() { return "expected 0 to 65535, -32768 to -1, or 0x0000 to 0xFFFF"; }

std::vector<std::uint16_t> ReadValuesFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw UsageError{"cannot open --from file " + path + ": " + std::strerror(errno)};
    std::vector<std::uint16_t> words;
    std::string line;
    for (unsigned lineno = 1; std::getline(in, line); ++lineno) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        for (char& c : line)
            if (c == ',' || c == ';' || c == '\t' || c == '\r') c = ' ';
        std::istringstream ss(line);
        std::string tok;
        while (ss >> tok) {
            std::uint16_t w;
            if (!ParseWord(tok, w))
                throw UsageError{path + ":" + std::to_string(lineno) + ": bad value '" + tok + "': " + WordHelp()};
            words.push_back(w);
        }
    }
    return words;
}

// One command of the command line, checked and ready to build.
struct Step {
    std::string text;  // the command as typed, for headings and messages
    Operation op = Operation::read;
    Area area{};
    std::int32_t element = 0;
    unsigned count = 0;  // words, or groups of 16 bits for a bit read
    std::vector<std::uint16_t> words;
    bool on = false;
};

std::string Join(const std::vector<std::string>& v, std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < v.size(); ++i) s += (i > from ? " " : "") + v[i];
    return s;
}

unsigned CountArg(const std::vector<std::string>& a, std::size_t i, unsigned lo, unsigned hi, const char* what,
                  const std::string& hint) {
    unsigned long long v;
    if (i >= a.size()) throw UsageError{a[0] + ": missing the count of " + what};
    if (!ParseUnsigned(a[i], 1u << 31, v) || v < lo || v > hi)
        throw UsageError{a[0] + " " + a[1] + ": bad count '" + a[i] + "': " + what + " from " + std::to_string(lo) +
                         " to " + std::to_string(hi) + hint};
    return static_cast<unsigned>(v);
}

Step ParseStep(const std::vector<std::string>& a, const Options& o) {
    Step s;
    s.text = Join(a, 0);
    const std::string& cmd = a[0];
    if (cmd == "read") s.op = Operation::read;
    else if (cmd == "write") s.op = Operation::write;
    else if (cmd == "set") s.op = Operation::setbit;
    else if (cmd == "block-read") s.op = Operation::blockread;
    else if (cmd == "block-write") s.op = Operation::blockwrite;
    else throw UsageError{"unknown command '" + cmd + "' (read write set block-read block-write frames decode sim)"};
    if (a.size() < 2) throw UsageError{cmd + ": missing the element, e.g. " + cmd + " N100"};
    std::string err;
    if (!ParseElement(a[1], s.area, s.element, err)) throw UsageError{cmd + ": " + err};
    const bool word = s.area.kind == AreaKind::word;
    const std::string letter(1, s.area.letter);

    switch (s.op) {
    case Operation::read:
        if (word)
            s.count = a.size() > 2 ? CountArg(a, 2, 1, MAXREADWORDS, "words",
                                              "; one reply carries at most 125 words, block-read takes up to 640")
                                   : 1;
        else
            s.count = a.size() > 2 ? CountArg(a, 2, 1, MAXREADGROUPS, "groups of 16 bits",
                                              "; one reply carries at most 125 groups")
                                   : 1;
        if (a.size() > 3) throw UsageError{cmd + ": unexpected '" + a[3] + "' after the count"};
        break;
    case Operation::blockread:
        if (!word) throw UsageError{"block-read " + a[1] + ": " + letter + " is a bit area; block-read reads words"};
        s.count = CountArg(a, 2, 1, MAXWORDS, "words", "");
        if (a.size() > 3) throw UsageError{cmd + ": unexpected '" + a[3] + "' after the count"};
        break;
    case Operation::setbit:
        if (word) throw UsageError{"set " + a[1] + ": " + letter + " is a word area; set switches bits (use write)"};
        if (!s.area.writable) throw UsageError{"set " + a[1] + ": " + letter + " is an input area and cannot be written"};
        if (a.size() != 3) throw UsageError{"set " + a[1] + ": expected one value, on or off"};
        if (a[2] == "on" || a[2] == "1") s.on = true;
        else if (a[2] == "off" || a[2] == "0") s.on = false;
        else throw UsageError{"set " + a[1] + ": bad value '" + a[2] + "': expected on or off"};
        break;
    case Operation::write:
    case Operation::blockwrite: {
        const bool block = s.op == Operation::blockwrite;
        if (!word)
            throw UsageError{cmd + " " + a[1] + ": " + letter + " is a bit area; " +
                             (block ? "block-write writes words" : "write writes words (use set for a bit)")};
        if (block && !o.from.empty()) {
            if (a.size() > 2) throw UsageError{"block-write: values come from --from " + o.from + " or the arguments, not both"};
            s.words = ReadValuesFile(o.from);
        } else {
            for (std::size_t i = 2; i < a.size(); ++i) {
                std::uint16_t w;
                if (!ParseWord(a[i], w))
                    throw UsageError{cmd + " " + a[1] + ": bad value '" + a[i] + "' (value " + std::to_string(i - 1) +
                                     "): " + WordHelp()};
                s.words.push_back(w);
            }
        }
        const unsigned most = block ? MAXBLOCKWORDS : MAXWORDS;
        if (s.words.empty()) throw UsageError{cmd + " " + a[1] + ": no values to write"};
        if (s.words.size() > most)
            throw UsageError{cmd + " " + a[1] + ": " + std::to_string(s.words.size()) + " values, the most is " +
                             std::to_string(most) + (block ? "" : " (block-write takes up to 3200)")};
        s.count = static_cast<unsigned>(s.words.size());
        break;
    }
    }
    return s;
}

Plan BuildStep(Driver& d, const Step& s, std::uint8_t station) {
    switch (s.op) {
    case Operation::read: return d.Read(s.area.letter, station, s.element, static_cast<std::uint16_t>(s.count));
    case Operation::write: return d.Write(s.area.letter, station, s.element, s.words);
    case Operation::setbit: return d.SetBit(s.area.letter, station, s.element, s.on);
    case Operation::blockread: return d.BlockRead(s.area.letter, station, s.element, static_cast<std::uint16_t>(s.count));
    case Operation::blockwrite: return d.BlockWrite(s.area.letter, station, s.element, s.words);
    }
    return {};
}

std::string Element(const Step& s, long offset) {
    return std::string(1, s.area.letter) + std::to_string(s.element + offset);
}

std::string Range(const Step& s, unsigned n) {
    return n > 1 ? Element(s, 0) + ".." + Element(s, static_cast<long>(n) - 1) : Element(s, 0);
}

constexpr std::size_t WORDS_PER_LINE = 8;

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

template <typename T>
std::string JsonArray(const std::vector<T>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
}

std::string JsonHead(const Step& s, unsigned station) {
    return "{\"command\":" + JsonString(OperationName(s.op)) + ",\"station\":" + std::to_string(station) +
           ",\"area\":" + JsonString(std::string(1, s.area.letter)) + ",\"kind\":" +
           JsonString(s.area.kind == AreaKind::word ? "word" : "bit") + ",\"start\":" + std::to_string(s.element);
}

// The result of one step, in the chosen format.
std::string Report(const Step& s, unsigned station, bool json, const std::vector<std::uint16_t>& words,
                   const std::vector<std::uint8_t>& bits) {
    std::ostringstream os;
    const bool reading = s.op == Operation::read || s.op == Operation::blockread;
    if (json) {
        os << JsonHead(s, station);
        if (s.op == Operation::setbit) os << ",\"value\":" << (s.on ? 1 : 0);
        else os << ",\"count\":" << s.count;
        if (reading) os << ",\"values\":" << (s.area.kind == AreaKind::bit ? JsonArray(bits) : JsonArray(words));
        else if (s.op != Operation::setbit) os << ",\"values\":" << JsonArray(s.words);
        os << "}";
        return os.str();
    }
    char line[160];
    if (s.op == Operation::setbit) {
        os << "station " << station << ": " << Element(s, 0) << " set " << (s.on ? "on" : "off") << "\n";
    } else if (!reading) {
        os << "station " << station << ": wrote " << s.count << (s.count == 1 ? " word" : " words") << ", "
           << Range(s, s.count) << "\n";
    } else if (s.area.kind == AreaKind::word) {
        os << "station " << station << ": " << Range(s, s.count) << " (" << s.count << (s.count == 1 ? " word)\n" : " words)\n");
        if (words.size() <= WORDS_PER_LINE) {
            os << "element        value    hex\n";
            for (std::size_t i = 0; i < words.size(); ++i) {
                std::snprintf(line, sizeof line, "%-10s %9u   0x%04X\n", Element(s, static_cast<long>(i)).c_str(),
                              unsigned(words[i]), unsigned(words[i]));
                os << line;
            }
        } else {
            // Long reads as a grid, eight words to a line.
            os << "element        +0     +1     +2     +3     +4     +5     +6     +7\n";
            for (std::size_t i = 0; i < words.size(); i += WORDS_PER_LINE) {
                std::snprintf(line, sizeof line, "%-10s", Element(s, static_cast<long>(i)).c_str());
                os << line;
                for (std::size_t j = i; j < i + WORDS_PER_LINE && j < words.size(); ++j) {
                    std::snprintf(line, sizeof line, " %6u", unsigned(words[j]));
                    os << line;
                }
                os << "\n";
            }
        }
    } else {
        os << "station " << station << ": " << Range(s, 16 * s.count) << " ("
           << 16 * s.count << " bits)\n";
        os << "element    +0 +1 +2 +3 +4 +5 +6 +7 +8 +9 +10 +11 +12 +13 +14 +15\n";
        for (std::size_t g = 0; g * 16 < bits.size(); ++g) {
            std::snprintf(line, sizeof line, "%-10s", Element(s, static_cast<long>(16 * g)).c_str());
            os << line;
            for (std::size_t j = 0; j < 16 && 16 * g + j < bits.size(); ++j) os << (j < 10 ? "  " : "   ") << int(bits[16 * g + j]);
            os << "\n";
        }
    }
    return os.str();
}

std::string PlanReport(const Step& s, const Plan& p, unsigned station, bool json) {
    std::ostringstream os;
    const bool reading = s.op == Operation::read || s.op == Operation::blockread;
    if (json) {
        os << JsonHead(s, station) << ",\"count\":" << s.count << ",\"framenum\":" << p.frames.size()
           << ",\"frames\":[";
        for (std::size_t i = 0; i < p.frames.size(); ++i) {
            const PlanFrame& f = p.frames[i];
            os << (i ? "," : "") << "{\"frame\":" << i + 1 << ",\"sendoff\":" << f.sendoff << ",\"sendlen\":" << f.sendlen
               << ",\"recvlen\":" << f.recvlen << ",\"dataoff\":" << f.dataoff << ",\"datalen\":" << f.datalen
               << ",\"frameaddr\":" << (reading ? std::to_string(f.frameaddr) : "null")
               << ",\"framewords\":" << (s.op == Operation::blockread ? std::to_string(f.framewords) : "null")
               << ",\"hex\":" << JsonString(Hex(f.bytes.data(), f.bytes.size())) << "}";
        }
        os << "]}";
        return os.str();
    }
    os << s.text << " at station " << station << ": " << p.frames.size() << (p.frames.size() == 1 ? " frame\n" : " frames\n");
    os << "frame sendoff sendlen recvlen dataoff datalen frameaddr framewords  bytes\n";
    char line[128];
    for (std::size_t i = 0; i < p.frames.size(); ++i) {
        const PlanFrame& f = p.frames[i];
        std::snprintf(line, sizeof line, "%5zu %7u %7u %7u %7u %7u %9s %10s  ", i + 1, f.sendoff, f.sendlen, f.recvlen,
                      f.dataoff, f.datalen, reading ? std::to_string(f.frameaddr).c_str() : "-",
                      s.op == Operation::blockread ? std::to_string(f.framewords).c_str() : "-");
        os << line << Hex(f.bytes.data(), f.bytes.size()) << "\n";
    }
    return os.str();
}

std::vector<std::vector<std::string>> SplitSteps(const std::vector<std::string>& pos, std::size_t from) {
    std::vector<std::vector<std::string>> steps(1);
    for (std::size_t i = from; i < pos.size(); ++i) {
        if (pos[i] == "then") {
            if (steps.back().empty()) throw UsageError{"'then' with no command before it"};
            steps.emplace_back();
        } else {
            steps.back().push_back(pos[i]);
        }
    }
    if (steps.back().empty()) throw UsageError{pos.size() > from ? "'then' with no command after it" : "no command given"};
    return steps;
}

void PrintResults(const std::vector<std::string>& out, bool json) {
    if (json && out.size() > 1) {
        std::printf("[");
        for (std::size_t i = 0; i < out.size(); ++i) std::printf("%s%s", i ? ",\n" : "", out[i].c_str());
        std::printf("]\n");
    } else {
        for (const std::string& s : out) std::printf(json ? "%s\n" : "%s", s.c_str());
    }
    std::fflush(stdout);
}

int Fail(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "plcrtu: error: %s\n", text.c_str());
    return EXIT_FAILED;
}

int RunSim(const Options& o, plcsim::Controller& controller) {
    std::string error;
    std::FILE* traceout = o.trace ? stderr : nullptr;
    if (o.pty) {
        std::string path;
        std::unique_ptr<Transport> pty = OpenPty(path, error);
        if (!pty) return Fail(error);
        std::string shown = path;
#if !defined(_WIN32)
        if (!o.linkpath.empty()) {
            unlink(o.linkpath.c_str());
            if (symlink(path.c_str(), o.linkpath.c_str()) != 0)
                return Fail("cannot link " + o.linkpath + " to " + path + ": " + std::strerror(errno));
            shown = o.linkpath + " (" + path + ")";
        }
#endif
        std::printf("plcrtu sim: station %u on %s\n", unsigned(controller.Station()), shown.c_str());
        std::fflush(stdout);
        plcsim::Serve(*pty, controller, traceout);
        return Fail("the pseudo-terminal " + path + " failed");
    }
    std::string host;
    unsigned port;
    if (!SplitHostPort(o.tcpaddr, host, port, error)) return Fail(error);
    TcpListener listener;
    if (!listener.Listen(host, port, error)) return Fail(error);
    std::printf("plcrtu sim: station %u on %s:%u\n", unsigned(controller.Station()), host.c_str(), listener.Port());
    std::fflush(stdout);
    for (;;) {
        std::unique_ptr<Transport> conn = listener.Accept(error);
        if (!conn) return Fail(error);
        if (traceout) std::fprintf(traceout, "connection from %s\n", conn->Name().c_str());
        plcsim::Serve(*conn, controller, traceout);
    }
}

int Main(int argc, char** argv) {
    Options o;
    std::vector<std::string> pos;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            pos.push_back(arg);
            continue;
        }
        std::string value;
        bool hasvalue = false;
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.erase(eq);
            hasvalue = true;
        }
        auto flag = [&] {
            if (hasvalue) throw UsageError{arg + " takes no value"};
        };
        auto next = [&]() -> std::string {
            if (hasvalue) return value;
            if (i + 1 >= argc) throw UsageError{arg + " needs a value"};
            return argv[++i];
        };
        if (arg == "--help") {
            std::printf("%s", USAGE);
            return 0;
        } else if (arg == "--version") {
            std::printf("plcrtu %s\n", PLCRTU_VERSION);
            return 0;
        } else if (arg == "--json") flag(), o.json = true;
        else if (arg == "--trace") flag(), o.trace = true;
        else if (arg == "--pty") flag(), o.pty = true;
        else if (arg == "--sim") flag(), o.link = Options::Link::sim;
        else if (arg == "--driver") o.driver = next();
        else if (arg == "--station") o.station = OptionNumber(arg, next(), 0, 255);
        else if (arg == "--serial") o.device = next(), o.link = Options::Link::serial;
        else if (arg == "--tcp") o.tcpaddr = next(), o.link = Options::Link::tcp;
        else if (arg == "--baud") o.line.baud = OptionNumber(arg, next(), 50, 4000000);
        else if (arg == "--stop") o.line.stop = OptionNumber(arg, next(), 1, 2);
        else if (arg == "--timeout") o.timeoutms = OptionNumber(arg, next(), 1, 600000);
        else if (arg == "--retries") o.tries = OptionNumber(arg, next(), 1, 100);
        else if (arg == "--seed") o.seed = OptionNumber(arg, next(), 0, 0xFFFFFFFFu);
        else if (arg == "--from") o.from = next();
        else if (arg == "--fault") o.fault = next();
        else if (arg == "--link") o.linkpath = next();
        else if (arg == "--parity") {
            const std::string p = next();
            if (p != "N" && p != "E" && p != "O") throw UsageError{"bad value '" + p + "' for --parity: expected N, E or O"};
            o.line.parity = p[0];
        } else {
            throw UsageError{"unknown option " + arg + " (see plcrtu --help)"};
        }
    }
    if (pos.empty()) throw UsageError{std::string("no command given\n") + USAGE};

    const std::string& cmd = pos[0];
    if (cmd == "help") {
        std::printf("%s", USAGE);
        return 0;
    }
    if (cmd == "decode") {
        if (pos.size() < 2) throw UsageError{"decode: give the frame's bytes in hex, e.g. decode 01 03 00 64 00 0A 84 12"};
        std::string error;
        std::vector<std::uint8_t> bytes;
        if (!ParseHexBytes(pos, 1, bytes, error)) throw UsageError{"decode: " + error};
        std::printf("%s", (o.json ? DecodeJson(bytes) + "\n" : DecodeText(bytes)).c_str());
        return 0;
    }

    plcsim::Controller controller(static_cast<std::uint8_t>(o.station));
    if (!o.fault.empty()) {
        plcsim::Faults f;
        std::string error;
        if (!plcsim::ParseFaults(o.fault, f, error)) throw UsageError{"--fault: " + error};
        controller.SetFaults(f, o.seed);
    }
    if (cmd == "sim") {
        if (pos.size() > 1) throw UsageError{"sim: unexpected '" + pos[1] + "'"};
        if (o.pty == (o.link == Options::Link::tcp))
            throw UsageError{"sim: serve on either --pty or --tcp HOST:PORT"};
        return RunSim(o, controller);
    }
    if (o.station < 1 || o.station > 247)
        throw UsageError{"bad station " + std::to_string(o.station) + ": a controller answers as station 1 to 247"};

    const bool dryrun = cmd == "frames";
    std::vector<Step> steps;
    const auto commands = SplitSteps(pos, dryrun ? 1 : 0);
    if (!o.from.empty() && std::none_of(commands.begin(), commands.end(),
                                        [](const std::vector<std::string>& a) { return a[0] == "block-write"; }))
        throw UsageError{"--from " + o.from + ": values from a file are for block-write"};
    for (const auto& a : commands) steps.push_back(ParseStep(a, o));

    Driver driver;
    std::string error;
    if (!driver.Load(o.driver.empty() ? Driver::DefaultPath() : o.driver, error)) return Fail(error);
    const auto station = static_cast<std::uint8_t>(o.station);
    std::vector<std::string> out;

    if (dryrun) {
        for (const Step& s : steps) out.push_back(PlanReport(s, BuildStep(driver, s, station), o.station, o.json));
        PrintResults(out, o.json);
        return 0;
    }

    std::unique_ptr<Transport> transport;
    if (o.link == Options::Link::sim) transport = plcsim::OpenSim(controller);
    else if (o.link == Options::Link::serial) transport = OpenSerial(o.device, o.line, error);
    else transport = OpenTcp(o.tcpaddr, error);
    if (!transport) return Fail(error);

    Trace trace(o.trace ? stderr : nullptr);
    SessionOptions so;
    so.line = o.line;
    so.timeoutms = o.timeoutms;
    so.tries = o.tries;
    Session session(driver, *transport, so, trace);
    for (const Step& s : steps) {
        if (steps.size() > 1 && !o.json) {
            std::printf("== %s\n", s.text.c_str());
            std::fflush(stdout);
        }
        trace.Note(s.text + " (" + transport->Name() + ")");
        std::vector<std::uint16_t> words;
        std::vector<std::uint8_t> bits, data;
        bool ok = false;
        if (s.op == Operation::blockread) {
            ok = session.BlockRead(s.area.letter, station, s.element, static_cast<std::uint16_t>(s.count), words, error);
        } else if (s.op == Operation::read && s.area.kind == AreaKind::bit) {
            ok = session.ReadBits(s.area.letter, station, s.element, static_cast<std::uint16_t>(s.count), bits, error);
        } else if (s.op == Operation::read) {
            ok = session.ReadWords(s.area.letter, station, s.element, static_cast<std::uint16_t>(s.count), words, error);
        } else {
            ok = session.Run(BuildStep(driver, s, station), data, error);
        }
        if (!ok) return Fail(s.text + ": " + error);
        const std::string r = Report(s, o.station, o.json, words, bits);
        if (o.json) out.push_back(r);
        else PrintResults({r}, false);
    }
    if (o.json) PrintResults(out, true);
    return 0;
}

}  // namespace
}  // namespace plchost

int main(int argc, char** argv) {
#if !defined(_WIN32)
    std::signal(SIGPIPE, SIG_IGN);  // a master that hangs up is reported, not fatal
#endif
    try {
        return plchost::Main(argc, argv);
    } catch (const plchost::UsageError& e) {
        std::fprintf(stderr, "plcrtu: error: %s\n", e.text.c_str());
        return plchost::EXIT_USAGE;
    }
}
