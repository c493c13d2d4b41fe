// The C interface over the host library: each call turns its C arguments
// into the session's, runs it under its line's lock, and turns the
// session's result into one error value. No check of the session is
// repeated here; what is here is what C needs (sizes that fit the session's
// types, a NUL-terminated text, no exception across the boundary).
#include "plcrtu/plcrtu_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "capi/linesetup.h"
#include "host/model/areas.h"
#include "host/data/bits.h"
#include "host/data/poller.h"
#include "host/data/tags.h"
#include "host/data/values.h"
#include "host/modbus.h"
#include "host/session/driver.h"
#include "host/session/session.h"
#include "host/session/trace.h"
#include "plcrtu/plcrtu_version.h"
#include "sim/simserve.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

using namespace plchost;

// The handle behind every call on a line. Open builds it whole or not at all, so a line a caller
// holds has its driver loaded and its transport and session set; the calls check the pointer
// itself and nothing inside it. It stays at one heap address for life, which the transport's
// pointer to stop and the trace sink's pointer to the line depend on.
struct plcrtu_host_line {
    // Declared in the order they depend on each other, so that the session
    // goes first and the driver last.
    Driver driver;
    // This line's stop, which the transport watches: plcrtu_host_stop from
    // another thread ends this line's waits and no other line's.
    StopSignal stop;
    // Set for a simulated line only, and declared before transport: the simulated transport works
    // on this controller and so has to be destroyed before it.
    std::unique_ptr<plcsim::Controller> sim;
    std::unique_ptr<Transport> transport;
    Trace trace;
    std::unique_ptr<Session> session;
    // Written under busy by plcrtu_host_set_trace. The sink reads both fields at each event
    // instead of capturing their values.
    plcrtu_host_trace_fn tracefn = nullptr;
    void* traceuser = nullptr;
    // What the serial port refused and the line goes on without (RS-485
    // mode, RTS), one a line: the first trace set hears it as notes.
    std::string notes;
    // One exchange at a time on this line. The driver's process-wide cells
    // are the Driver's own business: it holds its lock only for the
    // microseconds of a build or a check, never across the wire, so a
    // silent line holds up no other.
    std::mutex busy;
};

// A tag list with the requests compiled from it. Compile fills it once and the later calls take it
// const, so the plan and its text keep matching the tags.
struct plcrtu_host_tags {
    std::vector<Tag> tags;
    std::vector<Request> plan;
    std::string plantext;
};

namespace {

// Writes the whole error value when there is one and returns kind either way, so callers can end
// with "return Fill(...)" and a NULL err loses only the details. A text too long for the field is
// cut, and the result is NUL-terminated in each case.
std::int32_t Fill(plcrtu_host_error* err, std::int32_t kind, unsigned station, unsigned code, const std::string& text) {
    if (err) {
        err->kind = kind;
        err->station = static_cast<std::int32_t>(station);
        err->code = static_cast<std::int32_t>(code);
        err->reserved = 0;
        // One byte is kept back for the NUL: a field of S bytes takes at most S - 1 of the text.
        const std::size_t n = std::min(text.size(), sizeof err->text - 1);
        std::memcpy(err->text, text.data(), n);
        err->text[n] = '\0';
    }
    return kind;
}

// Success overwrites err as well, so a value reused after a failed call does not keep the old code
// or text.
std::int32_t Ok(plcrtu_host_error* err, unsigned station = 0) { return Fill(err, PLCRTU_HOST_OK, station, 0, ""); }

std::int32_t Refuse(plcrtu_host_error* err, unsigned station, const std::string& text) {
    return Fill(err, PLCRTU_HOST_REFUSED, station, 0, text);
}

// Needs the transport, which Open sets before the caller gets the line.
std::string StopText(plcrtu_host_line* line) {
    return "stopped (plcrtu_host_stop on " + line->transport->Name() + ")";
}

// Runs one session call under the line's lock and reports its result.
template <typename Call>
std::int32_t Transact(plcrtu_host_line* line, unsigned station, plcrtu_host_error* err, Call call) {
    // Declared outside the locked block so that the result is reported after busy is released;
    // another thread's call need not wait for the text work.
    Error e;
    {
        // The guard also lets go when the call throws; the exception then goes on to GUARD with
        // the line usable again.
        std::lock_guard<std::mutex> hold(line->busy);
        e = call();
    }
    if (e.ok()) return Ok(err, station);
    // A refusal while the line is stopped is told as the stop: the same call
    // may go through once the line is resumed.
    if (e.kind == Kind::stopped || (e.kind == Kind::refused && line->stop.Requested()))
        return Fill(err, PLCRTU_HOST_STOPPED, station, 0, e.text.empty() || e.text == "stopped" ? StopText(line) : e.text);
    // The kind is passed on by its number, so the values of Kind have to stay equal to the
    // PLCRTU_HOST_ codes.
    return Fill(err, static_cast<std::int32_t>(e.kind), station, e.excode, e.text);
}

// What every call on a line checks first: the line, the station, the element.
bool Begin(plcrtu_host_line* line, std::uint32_t station, const char* element, Area& area, std::int32_t& first,
           plcrtu_host_error* err) {
    // These checks touch nothing inside the line and run before its lock is taken, so a bad
    // argument is refused at once even while another thread's exchange holds the line.
    if (!line) {
        Refuse(err, station, "no line (NULL)");
        return false;
    }
    // The callers cut the station to 8 bits afterwards. Without this range check 257 would go out
    // as station 1.
    if (station < modbus::STATION_MIN || station > modbus::STATION_MAX) {
        Refuse(err, station,
               "station " + std::to_string(station) + ": a controller answers as station 1 to 247 (broadcasts, "
               "which nobody answers, are not sent from here)");
        return false;
    }
    if (!element) {
        Refuse(err, station, "no element (NULL)");
        return false;
    }
    // area and first are for use only after a true return; on false, err already holds the refusal
    // and the caller just returns.
    std::string why;
    if (!ParseElement(element, area, first, why)) {
        Refuse(err, station, why);
        return false;
    }
    return true;
}

// The session takes 16-bit counts: a count beyond them is refused here with
// its own value, not cut to another count that might pass.
bool Fits16(std::size_t count, const char* call, const char* element, unsigned station, plcrtu_host_error* err) {
    // Cut to 16 bits, 65537 would become 1 and look like a proper count.
    if (count <= 0xFFFF) return true;
    Refuse(err, station, std::string(call) + " " + element + ": " + std::to_string(count) + " is far more than one call takes");
    return false;
}

// A read's count against what the call reads, before one byte of the
// caller's buffer is touched: a count the buffer does not hold (sizeof buf
// for an element count, SIZE_MAX) must not reach it.
bool ReadCountFits(std::size_t count, std::size_t limit, const char* call, const char* element, const char* what,
                   unsigned station, plcrtu_host_error* err) {
    // Zero is refused along with too many. The callers cast the count to a narrower type after
    // this, so a limit passed for a word read has to fit 16 bits.
    if (count >= 1 && count <= limit) return true;
    Refuse(err, station, std::string(call) + " " + element + ": count " + std::to_string(count) + "; it reads 1 to " +
                             std::to_string(limit) + " " + what);
    return false;
}

// Copies what fits, NUL included, and returns the size the whole text needs, whatever was copied.
// "abc" into 3 bytes gives "ab" and returns 4; with a NULL buffer or size 0 nothing is written and
// 4 still comes back. A caller can thus ask for the size first, and a result above its size means
// the text was cut.
std::size_t CopyText(const std::string& s, char* buf, std::size_t size) {
    if (buf && size) {
        const std::size_t n = std::min(s.size(), size - 1);
        std::memcpy(buf, s.data(), n);
        buf[n] = '\0';
    }
    return s.size() + 1;
}

// "f32", "str:8" -> the format; false with a message on anything else.
bool ParseFormat(const char* type, const char* order, ValueFormat& f, std::string& error) {
    // A NULL type is treated as an empty name, since a std::string must not be built from NULL.
    const std::string t = type ? type : "";
    if (t.compare(0, 4, "str:") == 0) {
        f.type = ValueType::str;
        const std::string n = t.substr(4);
        // Digits only, and three at most, so std::stoul below can neither throw nor overflow. This
        // tests the form, not the range: str:0 and str:999 get past it and are left to CheckFormat
        // at the end.
        if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos) {
            error = "bad string type '" + t + "': str:N with N from 1 to 250 characters";
            return false;
        }
        f.length = static_cast<unsigned>(std::stoul(n));
    } else if (t == "str" || t == "bool" || !ParseValueType(t, f.type) || f.type == ValueType::boolean) {
        // A bare str has no length, and a single bit is not read as a register value. The parsed
        // type is tested besides the name, so another spelling of boolean is refused too.
        error = "bad type '" + t + "': expected one of " + ValueTypeNames() + " (str:N for a string)";
        return false;
    }
    // NULL and "" both mean no order was given, and f keeps the order it came with.
    if (order && *order && !ParseByteOrder(order, f.order)) {
        error = std::string("bad order '") + order + "': expected ABCD, CDAB, BADC or DCBA";
        return false;
    }
    // Runs last because it judges the finished format: type, length and order together.
    return CheckFormat(f, error);
}

// What read_value and write_value check first: the line, the station and
// the element as every call does, then the value's type and word order.
// False once err holds the refusal.
bool BeginValue(plcrtu_host_line* line, std::uint32_t station, const char* element, const char* type,
                const char* order, Area& area, std::int32_t& first, ValueFormat& format, plcrtu_host_error* err) {
    // Both ways to fail end in Refuse, which is why the callers return PLCRTU_HOST_REFUSED on
    // false without looking at err.
    if (!Begin(line, station, element, area, first, err)) return false;
    std::string why;
    if (ParseFormat(type, order, format, why)) return true;
    Refuse(err, station, std::string(element) + ": " + why);
    return false;
}

// The driver library beside this one, or the name the system's search finds.
std::string DriverBesideUs() {
#if defined(_WIN32)
    // The address of this very function tells Windows which module is meant, whatever the
    // library's file is called. The unchanged reference count means there is no handle to free
    // afterwards.
    HMODULE self = nullptr;
    char path[MAX_PATH];
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(&DriverBesideUs), &self)) {
        // A path that does not fit comes back cut with n equal to the buffer size, so only a
        // smaller n is a whole path.
        const DWORD n = GetModuleFileNameA(self, path, sizeof path);
        if (n > 0 && n < sizeof path) {
            std::string p(path, n);
            const std::size_t slash = p.find_last_of("\\/");
            if (slash != std::string::npos) {
                // Returned only if the file exists; otherwise the bare name below leaves the
                // search to the system.
                p = p.substr(0, slash) + "\\plcrtu.dll";
                if (GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES) return p;
            }
        }
    }
    return "plcrtu.dll";
#else
    // dladdr names the file this function was loaded from. For /opt/x/libhost.so the directory is
    // /opt/x, and /opt/x/libplcrtu.so.1 is tried first, then /opt/x/libplcrtu.so.
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&DriverBesideUs), &info) && info.dli_fname) {
        std::string p = info.dli_fname;
        const std::size_t slash = p.find_last_of('/');
        // A name without a slash is taken as lying in the current directory. The names tried below
        // bring their own slash, so a library directly under / leaves an empty directory and still
        // gives /libplcrtu.so.1.
        const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
        for (const char* name : {"/libplcrtu.so.1", "/libplcrtu.so"})
            if (access((dir + name).c_str(), F_OK) == 0) return dir + name;
    }
    // Without a slash in the name the dynamic loader searches its usual places.
    return "libplcrtu.so.1";
#endif
}

// Takes the steps in the order they need each other: parse the text, load the driver, build the
// simulator if one is asked for, open the transport, then the session over all of them. The
// unique_ptr owns the line until the end, so a return or an exception on the way destroys what was
// built and leaves *out NULL.
std::int32_t Open(const char* text, const char* driverpath, plcrtu_host_line** out, plcrtu_host_error* err) {
    // Checked before anything else, since the next step writes through out to make sure a failed
    // open leaves no stale pointer.
    if (!out) return Refuse(err, 0, "no place for the line (out is NULL)");
    *out = nullptr;
    if (!text || !*text)
        return Refuse(err, 0, std::string(text ? "an empty line text" : "no line text (NULL)") +
                                  ": expected serial:DEVICE, rtu-tcp:HOST:PORT, modbus-tcp:HOST:PORT, or sim for the "
                                  "simulated controller");
    LineSetup setup;
    std::string error;
    // The text is judged before any resource is taken, so a typing error loads no driver and opens
    // no port.
    if (!ParseLineSetup(text, setup, error)) return Refuse(err, 0, error);

    auto line = std::make_unique<plcrtu_host_line>();
    // A NULL or empty path means the default, the driver library found beside this one.
    const Error loaded = line->driver.Load(driverpath && *driverpath ? driverpath : DriverBesideUs());
    if (!loaded.ok()) return Fill(err, static_cast<std::int32_t>(loaded.kind), 0, 0, loaded.text);
    // Stays empty for the other kinds of line; OpenDescribed gets it in either case.
    SimulatorOpener simulator;
    if (setup.kind == LineKind::sim) {
        line->sim = std::make_unique<plcsim::Controller>(setup.stations.front());
        line->sim->SetStations(setup.stations);
        // The echo fault is asked for by itself next to Any(), so that a setup with no other fault
        // than echo still reaches the controller.
        if (setup.faults.Any() || setup.faults.echo > 0) line->sim->SetFaults(setup.faults, setup.seed);
        line->sim->SetEcho(setup.serial.echo);
        // Captures a bare pointer: the line goes on owning the controller, and the transport made
        // from it must not outlive the line.
        simulator = [sim = line->sim.get()] { return plcsim::OpenSim(*sim); };
    }
    // Opening is given the stop as well as the notes to fill. The pointer stays good after
    // release() below, which hands over the line without moving it.
    const Error opened = OpenDescribed(setup, line->transport, line->notes, &line->stop, simulator);
    if (!opened.ok()) return Fill(err, static_cast<std::int32_t>(opened.kind), 0, 0, opened.text);
    // Possible only now that OpenDescribed has filled in the transport. From here on
    // plcrtu_host_stop can end its waits.
    line->transport->SetStop(&line->stop);
    SessionOptions so;
    so.line = setup.settings;
    // Made last, as it works through the loaded driver and the opened transport. The line's own
    // trace goes in here, still without a callback; plcrtu_host_set_trace gives it one later.
    line->session = std::make_unique<Session>(line->driver, *line->transport, so, line->trace);
    *out = line.release();
    return Ok(err);
}

// Builds no string: it runs where building one has just failed.
std::int32_t Internal(plcrtu_host_error* err, const char* what) noexcept {
    // Writes over whatever the failed call had put in err, and reports station 0 because the
    // handler no longer knows which one was asked. snprintf cuts a long text and ends it with a
    // NUL without allocating.
    if (err) {
        err->kind = PLCRTU_HOST_IO;
        err->station = 0;
        err->code = 0;
        err->reserved = 0;
        std::snprintf(err->text, sizeof err->text, "internal error: %s", what);
    }
    return PLCRTU_HOST_IO;
}

}  // namespace

// Nothing may leave a C call as a C++ exception: each body runs inside this.
#define GUARD(body)                                    \
    try {                                              \
        body                                           \
    } catch (const std::bad_alloc&) {                  \
        return Internal(err, "out of memory");         \
    } catch (const std::exception& e) {                \
        return Internal(err, e.what());                \
    } catch (...) {                                    \
        return Internal(err, "unknown exception");     \
    }

extern "C" {

const char* PLCRTU_HOST_CALL plcrtu_host_version(void) { return PLCRTU_VERSION; }
std::uint32_t PLCRTU_HOST_CALL plcrtu_host_abi_version(void) { return PLCRTU_HOST_ABI_VERSION; }

// Returns literals only, so it needs no GUARD, and the caller has nothing to free. A number
// outside the list gives "unknown", not NULL.
const char* PLCRTU_HOST_CALL plcrtu_host_kind_name(std::int32_t kind) {
    switch (kind) {
    case PLCRTU_HOST_OK: return "ok";
    case PLCRTU_HOST_REFUSED: return "refused";
    case PLCRTU_HOST_TIMEOUT: return "timeout";
    case PLCRTU_HOST_CRC: return "crc";
    case PLCRTU_HOST_EXCEPTION: return "exception";
    case PLCRTU_HOST_IO: return "io";
    case PLCRTU_HOST_BADREPLY: return "badreply";
    case PLCRTU_HOST_STOPPED: return "stopped";
    }
    return "unknown";
}

// Needs no line, so a caller can choose between word and bit calls before opening one. With no err
// to report through, NULL, text that does not parse and an exception all come out as NONE.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_element_kind(const char* element) {
    if (!element) return PLCRTU_HOST_ELEMENT_NONE;
    try {
        Area area;
        std::int32_t first;
        std::string why;
        if (!ParseElement(element, area, first, why)) return PLCRTU_HOST_ELEMENT_NONE;
        return area.kind == AreaKind::bit ? PLCRTU_HOST_ELEMENT_BIT : PLCRTU_HOST_ELEMENT_WORD;
    } catch (...) {
        return PLCRTU_HOST_ELEMENT_NONE;
    }
}

std::int32_t PLCRTU_HOST_CALL plcrtu_host_open(const char* text, const char* driver, plcrtu_host_line** out,
                                               plcrtu_host_error* err) {
    // Unwinding destroys a half-built line before GUARD's handler fills err, so an exception here
    // leaks nothing.
    GUARD(return Open(text, driver, out, err);)
}

// Takes no lock, so the caller has to see to it that no other thread is still in a call on this
// line, plcrtu_host_stop included. To end a long wait, stop the line, let the waiting call return,
// then close. NULL does nothing.
void PLCRTU_HOST_CALL plcrtu_host_close(plcrtu_host_line* line) {
    // A destructor that throws is a bug, but not one to end the host with.
    try {
        delete line;
    } catch (...) {
    }
}

// Waits for a running exchange to finish and then holds for the calls after it. The NULL check has
// to come before the lock, which lives inside the line.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_set_timeout(plcrtu_host_line* line, std::uint32_t ms, plcrtu_host_error* err) {
    GUARD({
        if (!line) return Refuse(err, 0, "no line (NULL)");
        if (ms > 600000)
            return Refuse(err, 0, "timeout " + std::to_string(ms) + " ms: 1 to 600000 ms, or 0 for the default");
        std::lock_guard<std::mutex> hold(line->busy);
        line->session->SetTimeoutMs(ms);
        return Ok(err);
    })
}

// Zero is refused here, unlike the timeout, where it asks for the default.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_set_tries(plcrtu_host_line* line, std::uint32_t tries, plcrtu_host_error* err) {
    GUARD({
        if (!line) return Refuse(err, 0, "no line (NULL)");
        if (tries < 1 || tries > 100) return Refuse(err, 0, std::to_string(tries) + " tries: 1 to 100 tries per frame");
        std::lock_guard<std::mutex> hold(line->busy);
        line->session->SetTries(tries);
        return Ok(err);
    })
}

// Takes no lock on purpose: the call it is to end holds busy, and waiting for that would put the
// stop off until the exchange was over. The request stays set until plcrtu_host_resume.
void PLCRTU_HOST_CALL plcrtu_host_stop(plcrtu_host_line* line) {
    if (line) line->stop.Request();
}

// Until this is called the stop stays in force, and Transact reports even a refused call as
// stopped.
void PLCRTU_HOST_CALL plcrtu_host_resume(plcrtu_host_line* line) {
    if (line) line->stop.Clear();
}

// Sets, replaces or, with a NULL fn, removes the callback. The first fn set is told the notes kept
// since opening, so "a\nb\n" arrives as "note: a" and "note: b", and they are then cleared so no
// later one hears them again. busy is held here and during exchanges, so fn must not make a call
// on the same line that takes the lock; user has to stay valid while fn is set.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_set_trace(plcrtu_host_line* line, plcrtu_host_trace_fn fn, void* user,
                                                    plcrtu_host_error* err) {
    GUARD({
        if (!line) return Refuse(err, 0, "no line (NULL)");
        std::lock_guard<std::mutex> hold(line->busy);
        line->tracefn = fn;
        line->traceuser = user;
        if (!fn) {
            // Returns before the notes are told or cleared, so they wait for the first real
            // callback.
            line->trace.SetSink(nullptr);
            return Ok(err);
        }
        line->trace.SetSink([line](const char* direction, const std::uint8_t* data, std::size_t n, Verdict verdict,
                                   const std::string& note, double seconds) {
            // The event sits on this stack frame and points into the trace's own data and note. A
            // callback that wants to keep any of it has to copy it before returning.
            const plcrtu_host_trace_event e{direction, data, n, VerdictName(verdict), note.c_str(), seconds};
            line->tracefn(line->traceuser, &e);
        });
        for (std::size_t at = 0, nl; (nl = line->notes.find('\n', at)) != std::string::npos; at = nl + 1)
            line->trace.Note("note: " + line->notes.substr(at, nl - at));
        line->notes.clear();
        return Ok(err);
    })
}

namespace {

using WordRead = Error (Session::*)(char, std::uint8_t, std::int32_t, std::uint16_t, std::vector<std::uint16_t>&);
using WordWrite = Error (Session::*)(char, std::uint8_t, std::int32_t, const std::vector<std::uint16_t>&);

// ReadWords and BlockRead: the words come back in the caller's buffer. A
// call that failed after it was taken leaves zeros there; a refused one
// leaves the buffer as it was.
std::int32_t ReadCall(const char* name, WordRead read, std::size_t limit, plcrtu_host_line* line,
                      std::uint32_t station, const char* element, std::uint16_t* words, std::size_t count,
                      plcrtu_host_error* err) {
    // Shared by both word reads, which differ in the session method, the limit and the name used
    // in messages. Line, station, element, count and buffer are checked before the lock; only the
    // exchange runs under it.
    Area area;
    std::int32_t first;
    if (!Begin(line, station, element, area, first, err)) return err ? err->kind : PLCRTU_HOST_REFUSED;
    if (!ReadCountFits(count, limit, name, element, "words", station, err)) return PLCRTU_HOST_REFUSED;
    if (!words) return Refuse(err, station, "no buffer for the words (NULL)");
    // The words arrive here first, so the caller's buffer gets a complete answer or none of it.
    std::vector<std::uint16_t> got;
    std::int32_t r = Transact(line, station, err, [&] {
        return ((*line->session).*read)(area.letter, static_cast<std::uint8_t>(station), first,
                                        static_cast<std::uint16_t>(count), got);
    });
    // The copy below goes by the size of got, so a longer answer would run past the caller's
    // buffer and a shorter one would leave old words in it. Either way the OK already in err is
    // replaced.
    if (r == PLCRTU_HOST_OK && got.size() != count)
        r = Fill(err, PLCRTU_HOST_BADREPLY, station, 0, std::string(name) + ": not the words asked for");
    // Goes by the reported kind: a refusal that Transact turned into stopped zeros the buffer too.
    if (r == PLCRTU_HOST_OK) std::copy(got.begin(), got.end(), words);
    else if (r != PLCRTU_HOST_REFUSED) std::fill(words, words + count, 0);
    return r;
}

// WriteWords and BlockWrite.
std::int32_t WriteCall(const char* name, WordWrite write, plcrtu_host_line* line, std::uint32_t station,
                       const char* element, const std::uint16_t* words, std::size_t count, plcrtu_host_error* err) {
    Area area;
    std::int32_t first;
    if (!Begin(line, station, element, area, first, err)) return err ? err->kind : PLCRTU_HOST_REFUSED;
    // NULL with a count of 0 is let through and becomes an empty vector; what an empty write means
    // is left to the session.
    if (!words && count) return Refuse(err, station, "no words (NULL)");
    // Has to come before the copy: a count over 65535 is refused without reading one word through
    // the pointer.
    if (!Fits16(count, name, element, station, err)) return PLCRTU_HOST_REFUSED;
    // Copied before the lock is waited for, so the session works on the words as they were when
    // the call was made.
    const std::vector<std::uint16_t> w(words, words + count);
    return Transact(line, station, err, [&] {
        return ((*line->session).*write)(area.letter, static_cast<std::uint8_t>(station), first, w);
    });
}

}  // namespace

std::int32_t PLCRTU_HOST_CALL plcrtu_host_read_words(plcrtu_host_line* line, std::uint32_t station,
                                                     const char* element, std::uint16_t* words, std::size_t count,
                                                     plcrtu_host_error* err) {
    GUARD(return ReadCall("ReadWords", &Session::ReadWords, modbus::MAXREADREGS, line, station, element, words, count, err);)
}

std::int32_t PLCRTU_HOST_CALL plcrtu_host_block_read(plcrtu_host_line* line, std::uint32_t station,
                                                     const char* element, std::uint16_t* words, std::size_t count,
                                                     plcrtu_host_error* err) {
    GUARD(return ReadCall("BlockRead", &Session::BlockRead, MAXWORDS, line, station, element, words, count, err);)
}

std::int32_t PLCRTU_HOST_CALL plcrtu_host_write_words(plcrtu_host_line* line, std::uint32_t station,
                                                      const char* element, const std::uint16_t* words,
                                                      std::size_t count, plcrtu_host_error* err) {
    GUARD(return WriteCall("WriteWords", &Session::WriteWords, line, station, element, words, count, err);)
}

std::int32_t PLCRTU_HOST_CALL plcrtu_host_block_write(plcrtu_host_line* line, std::uint32_t station,
                                                      const char* element, const std::uint16_t* words,
                                                      std::size_t count, plcrtu_host_error* err) {
    GUARD(return WriteCall("BlockWrite", &Session::BlockWrite, line, station, element, words, count, err);)
}

// Works as ReadCall does, with one byte of the caller's buffer for each bit: count is a number of
// bits and also the bytes the buffer must have.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_read_bits(plcrtu_host_line* line, std::uint32_t station, const char* element,
                                                    std::uint8_t* bits, std::size_t count, plcrtu_host_error* err) {
    GUARD({
        Area area;
        std::int32_t first;
        if (!Begin(line, station, element, area, first, err)) return err ? err->kind : PLCRTU_HOST_REFUSED;
        if (!ReadCountFits(count, MAXREADBITS, "ReadBits", element, "bits", station, err)) return PLCRTU_HOST_REFUSED;
        if (!bits) return Refuse(err, station, "no buffer for the bits (NULL)");
        std::vector<std::uint8_t> got;
        std::int32_t r = Transact(line, station, err, [&] {
            return ReadBitCount(*line->session, area.letter, static_cast<std::uint8_t>(station), first,
                                static_cast<unsigned>(count), got);
        });
        if (r == PLCRTU_HOST_OK && got.size() != count)
            r = Fill(err, PLCRTU_HOST_BADREPLY, station, 0, "ReadBits: not the bits asked for");
        if (r == PLCRTU_HOST_OK) std::copy(got.begin(), got.end(), bits);
        else if (r != PLCRTU_HOST_REFUSED) std::fill(bits, bits + count, 0);
        return r;
    })
}

// Any value of on but 0 sets the bit, so 1 and -1 do the same.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_set_bit(plcrtu_host_line* line, std::uint32_t station, const char* element,
                                                  std::int32_t on, plcrtu_host_error* err) {
    GUARD({
        Area area;
        std::int32_t first;
        if (!Begin(line, station, element, area, first, err)) return err ? err->kind : PLCRTU_HOST_REFUSED;
        return Transact(line, station, err, [&] {
            return line->session->SetBit(area.letter, static_cast<std::uint8_t>(station), first, on != 0);
        });
    })
}

// Both results are optional and are cleared before the first check, so unlike the word reads a
// refused call leaves 0 and an empty text as well. The number of registers follows from the
// format, two for an f32. A string leaves number at 0 and comes back in text alone.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_read_value(plcrtu_host_line* line, std::uint32_t station,
                                                     const char* element, const char* type, const char* order,
                                                     double* number, char* text, std::size_t textsize,
                                                     plcrtu_host_error* err) {
    GUARD({
        if (number) *number = 0;
        CopyText("", text, textsize);
        Area area;
        std::int32_t first;
        ValueFormat f;
        if (!BeginValue(line, station, element, type, order, area, first, f, err)) return PLCRTU_HOST_REFUSED;
        std::vector<std::uint16_t> words;
        const std::int32_t r = Transact(line, station, err, [&] {
            return line->session->ReadWords(area.letter, static_cast<std::uint8_t>(station), first,
                                            static_cast<std::uint16_t>(RegisterCount(f)), words);
        });
        if (r != PLCRTU_HOST_OK) return r;
        const Value v = Decode(f, words.data());
        if (number) *number = v.isstring ? 0 : v.number;
        CopyText(FormatValue(f, v), text, textsize);
        return r;
    })
}

// The text is encoded before the line is locked, so a value that does not fit its type is refused
// with nothing sent.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_write_value(plcrtu_host_line* line, std::uint32_t station,
                                                      const char* element, const char* type, const char* order,
                                                      const char* value, plcrtu_host_error* err) {
    GUARD({
        Area area;
        std::int32_t first;
        ValueFormat f;
        if (!BeginValue(line, station, element, type, order, area, first, f, err)) return PLCRTU_HOST_REFUSED;
        if (!value) return Refuse(err, station, std::string(element) + ": no value (NULL)");
        std::vector<std::uint16_t> words;
        std::string why;
        if (!Encode(f, value, words, why)) return Refuse(err, station, std::string(element) + ": " + why);
        return Transact(line, station, err, [&] {
            return line->session->WriteWords(area.letter, static_cast<std::uint8_t>(station), first, words);
        });
    })
}

namespace {

// The common end of loading and parsing. *out is written only once tags, plan and text are all
// there; an exception before that frees the list and leaves the NULL the caller put in.
std::int32_t Compile(std::vector<Tag> tags, plcrtu_host_tags** out, plcrtu_host_error* err) {
    auto t = std::make_unique<plcrtu_host_tags>();
    t->tags = std::move(tags);
    // Compiled from t->tags and not from the parameter, which the move above has emptied.
    t->plan = CompilePlan(t->tags, CompileOptions{});
    t->plantext = PlanText(t->tags, t->plan);
    *out = t.release();
    return Ok(err);
}

}  // namespace

// *out is set to NULL before the file is looked at, so a failed load leaves nothing to free.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_tags_load(const char* path, std::uint32_t default_station,
                                                    plcrtu_host_tags** out, plcrtu_host_error* err) {
    GUARD({
        if (!out) return Refuse(err, 0, "no place for the tags (out is NULL)");
        *out = nullptr;
        if (!path) return Refuse(err, 0, "no tag file (NULL)");
        std::vector<Tag> tags;
        std::string error;
        if (!LoadTagFile(path, default_station, tags, error)) return Refuse(err, 0, error);
        return Compile(std::move(tags), out, err);
    })
}

// Takes size bytes, so the text needs no NUL at its end. NULL with size 0 counts as an empty text,
// and the size is checked before the text is copied.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_tags_parse(const char* text, std::size_t size, std::uint32_t default_station,
                                                     plcrtu_host_tags** out, plcrtu_host_error* err) {
    GUARD({
        if (!out) return Refuse(err, 0, "no place for the tags (out is NULL)");
        *out = nullptr;
        if (!text && size) return Refuse(err, 0, "no tag text (NULL)");
        if (size > MAX_TAG_FILE_BYTES) return Refuse(err, 0, "tag text of " + std::to_string(size) + " bytes: too large");
        std::vector<Tag> tags;
        std::string error;
        if (!ParseTagFile(std::string(text ? text : "", size), "tags", default_station, tags, error))
            return Refuse(err, 0, error);
        return Compile(std::move(tags), out, err);
    })
}

// A read keeps no hold on the list once it has returned, so the list may go before or after the
// lines it was used with, but not during a read. NULL does nothing.
void PLCRTU_HOST_CALL plcrtu_host_tags_free(plcrtu_host_tags* tags) { delete tags; }

std::size_t PLCRTU_HOST_CALL plcrtu_host_tags_count(const plcrtu_host_tags* tags) { return tags ? tags->tags.size() : 0; }

namespace {

// A text of tag i (CopyText's size rule), 0 for no such tag.
std::size_t TagText(const plcrtu_host_tags* tags, std::size_t i, std::string Tag::*field, char* buf,
                    std::size_t size) {
    // The member pointer selects the text, so name and unit share one bounds check. An empty unit
    // returns 1, for its NUL, which keeps it apart from the 0 of a NULL list or an index past the
    // end.
    return tags && i < tags->tags.size() ? CopyText(tags->tags[i].*field, buf, size) : 0;
}

}  // namespace

std::size_t PLCRTU_HOST_CALL plcrtu_host_tags_name(const plcrtu_host_tags* tags, std::size_t i, char* buf,
                                                   std::size_t size) {
    return TagText(tags, i, &Tag::name, buf, size);
}

std::size_t PLCRTU_HOST_CALL plcrtu_host_tags_unit(const plcrtu_host_tags* tags, std::size_t i, char* buf,
                                                   std::size_t size) {
    return TagText(tags, i, &Tag::unit, buf, size);
}

// Follows CopyText's size rule, so a first call with a NULL buffer tells how much room the plan
// needs.
std::size_t PLCRTU_HOST_CALL plcrtu_host_tags_plan(const plcrtu_host_tags* tags, char* buf, std::size_t size) {
    if (!tags) return 0;
    return CopyText(tags->plantext, buf, size);
}

std::size_t PLCRTU_HOST_CALL plcrtu_host_tags_requests(const plcrtu_host_tags* tags) {
    return tags ? tags->plan.size() : 0;
}

// Reads the whole list once and fills one reading per tag, in the order of the tags. A failed tag
// does not hide the others: each reading has its own kind, while err and the return value tell the
// first failure in tag order. So after a result other than OK the readings may still hold good
// values, unless the arguments were refused or an internal error ended the call.
std::int32_t PLCRTU_HOST_CALL plcrtu_host_tags_read(plcrtu_host_line* line, const plcrtu_host_tags* tags,
                                                    plcrtu_host_reading* readings, std::size_t count,
                                                    plcrtu_host_error* err) {
    // count has to equal the number of tags exactly, since the loop below uses one index for tags,
    // results and readings. The lock is held for the whole scan, so other exchanges on this line
    // wait until the last request is done. The poller is made anew each time, and no backoff
    // carries over from one read to the next.
    GUARD({
        if (!line) return Refuse(err, 0, "no line (NULL)");
        if (!tags) return Refuse(err, 0, "no tags (NULL)");
        if (!readings || count != tags->tags.size())
            return Refuse(err, 0, "room for " + std::to_string(count) + " readings, for " +
                                      std::to_string(tags->tags.size()) + " tags");
        // One pass over every request: no station is put in backoff.
        PollerOptions po;
        po.backoffafter = ~0u;
        ScanResult r;
        {
            std::lock_guard<std::mutex> hold(line->busy);
            Poller poller(*line->session, tags->tags, tags->plan, po);
            r = poller.Scan();
        }
        std::int32_t first = PLCRTU_HOST_OK;
        for (std::size_t i = 0; i < count; ++i) {
            const TagReading& t = r.readings[i];
            const Tag& tag = tags->tags[i];
            plcrtu_host_reading& out = readings[i];
            // Clears what the caller's memory held, so code is 0 on a good reading and number is 0
            // on a failed one.
            out = plcrtu_host_reading{};
            out.station = static_cast<std::int32_t>(tag.station);
            if (t.ok()) {
                out.kind = PLCRTU_HOST_OK;
                // The order of the tests matters: strings first, then bits, then integer types,
                // which count as integers only when unscaled. A register holding 215 with a scale
                // of 0.1 reads 21.5 and has to be told as a float.
                out.value_kind = t.value.isstring                                    ? PLCRTU_HOST_VALUE_STRING
                                 : tag.area.kind == AreaKind::bit                    ? PLCRTU_HOST_VALUE_INTEGER
                                 : IsInteger(tag.format.type) && !tag.format.Scaled() ? PLCRTU_HOST_VALUE_INTEGER
                                                                                      : PLCRTU_HOST_VALUE_FLOAT;
                out.number = t.value.isstring ? 0 : t.value.number;
                // A bit has no register format to print by, so its text is made here: any number
                // but 0 gives "1".
                CopyText(tag.area.kind == AreaKind::bit ? (t.value.number != 0 ? "1" : "0") : FormatValue(tag.format, t.value),
                         out.text, sizeof out.text);
                continue;
            }
            // A tag whose request the session refused (the list was checked
            // when it was made) is a bad reading.
            out.kind = t.error.kind == Kind::refused ? PLCRTU_HOST_BADREPLY : static_cast<std::int32_t>(t.error.kind);
            out.code = t.error.excode;
            // The tag's name goes in front because err may carry this same text, where no index
            // says which tag it was.
            CopyText(tag.name + ": " + t.error.text, out.text, sizeof out.text);
            // Later failures stay in their own readings and do not replace the first one in err.
            if (first == PLCRTU_HOST_OK) {
                first = out.kind;
                Fill(err, out.kind, tag.station, t.error.excode, out.text);
            }
        }
        return first == PLCRTU_HOST_OK ? Ok(err) : first;
    })
}

}  // extern "C"
