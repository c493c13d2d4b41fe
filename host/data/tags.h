// Tag lists: named values on controllers (station, element, type, byte
// order, scale, offset, unit), read from a CSV file a plant engineer writes
// and reviews in a spreadsheet, and compiled into the fewest requests the
// controllers serve.
#ifndef PLCRTU_HOST_TAGS_H
#define PLCRTU_HOST_TAGS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/model/areas.h"
#include "host/data/values.h"
#include "host/modbus.h"

namespace plchost {

struct Tag {
    std::string name;
    unsigned station = 1;
    Area area{};
    std::int32_t element = 0;
    ValueFormat format;
    std::string unit;
    std::string description;
    // North (MQTT) columns: the tag's scan class in ms (0: the poll's
    // --interval), its deadband (none: published every scan; 0: on any
    // change), absolute or in percent of the last value published, and
    // whether a set message may write it.
    unsigned intervalms = 0;
    bool hasdeadband = false;
    double deadband = 0;
    bool deadbandpercent = false;
    bool writable = false;
    unsigned line = 0;  // in the tag file, for messages; 0 when not from a file

    // Elements the tag takes: registers in a word area, 1 in a bit area.
    unsigned Size() const { return area.kind == AreaKind::bit ? 1 : RegisterCount(format); }
    std::string ElementText() const { return std::string(1, area.letter) + std::to_string(element); }
};

// Reads a tag file: CSV with a header row naming the columns (name, station,
// element, type, order, scale, offset, unit, description, interval,
// deadband, writable; name and element required, in
// any order), one tag a row, '#' lines and blank lines skipped, fields in
// double quotes where they hold the separator. The separator is a comma, or
// a semicolon when the header row holds semicolons and no comma (as
// spreadsheets write CSV in locales with the decimal comma, whose scale and
// offset may then be written 0,1). A row may have fewer fields than the
// header, never more. A missing station is defaultstation; a missing type
// is u16 in a word area and bool in a bit area; a missing order is ABCD. A
// string is typed str:N with its length in characters. On error returns
// false and says which line and field, echoing at most a short prefix of
// the input. A tag that runs past the end of its area's part of the address
// space is an error, unless wrapping is given: then it is kept and the
// message goes there (for a caller that only shows the frames).
bool ParseTagFile(const std::string& text, const std::string& filename, unsigned defaultstation,
                  std::vector<Tag>& tags, std::string& error, std::vector<std::string>* wrapping = nullptr);
// The same from a file, read as hostile input (see textfile.h).
bool LoadTagFile(const std::string& path, unsigned defaultstation, std::vector<Tag>& tags, std::string& error,
                 std::vector<std::string>* wrapping = nullptr);
constexpr std::size_t MAX_TAG_FILE_BYTES = 8u << 20;
constexpr std::size_t MAX_TAG_LINE = 4096;

// Checks one tag: area and type agree (bool only in bit areas, numbers and
// strings only in word areas), the format is sound, the station is 1 to
// 247, and TagFits.
bool CheckTag(const Tag& tag, std::string& error);
// Whether what is read for the tag lies within its area's part of the
// 16-bit address space, past which the driver's address wraps into another
// area: its registers, or for a bit the group of 16 read from it.
bool TagFits(const Tag& tag, std::string& error);

// A request of a compiled plan.
enum class RequestKind { words, bits, block };
const char* RequestKindName(RequestKind k);

struct Request {
    RequestKind kind = RequestKind::words;
    unsigned station = 1;
    Area area{};
    std::int32_t element = 0;
    unsigned count = 0;  // registers (words, block), or groups of 16 bits (bits)
    std::vector<std::size_t> tags;  // indexes into the tag list, by element
    unsigned intervalms = 0;  // its scan class: run every intervalms; 0: every scan

    // Elements read: registers, or 16 bits a group.
    unsigned Elements() const { return kind == RequestKind::bits ? 16 * count : count; }
};

// What another request costs on the line, in byte times: the 8-byte request,
// the 5 bytes of the reply around its data, and the silent 3.5 characters in
// front of each. A gap of registers (or 16-bit groups) costs 2 bytes each, so
// a gap of up to 9 is cheaper read through than asked for apart.
constexpr unsigned REQUESTCOST = 8 + 5 + 7;
constexpr unsigned DEFAULTMAXGAP = (REQUESTCOST - 1) / 2;

struct CompileOptions {
    unsigned maxgap = DEFAULTMAXGAP;  // registers, or 16-bit groups in bit areas
    unsigned maxrequest = modbus::MAXREADREGS;  // registers or groups per request, every station
    std::map<unsigned, unsigned> stationmax;  // per station, overriding maxrequest
    bool blockreads = true;  // whether block reads may serve runs longer than a station's maximum

    unsigned MaxFor(unsigned station) const;
};

// Parses "32" (every station) or "2=32,5=16" (per station) or a mix
// ("64,2=32"); false with a message on anything else.
bool ParseMaxRequest(const std::string& text, CompileOptions& options, std::string& error);

// Compiles the tags into requests. Tags of one station and area are merged
// into one read while the gap between them is at most maxgap and the read
// stays within the station's maximum; where a station's maximum splits a run
// into reads of 32 registers or fewer, a block read (frames of 32) serves the
// run in no more frames and in one request. Requests come by station, then
// area letter, then element.
std::vector<Request> CompilePlan(const std::vector<Tag>& tags, const CompileOptions& options);

// Scan classes: the tags of each interval (the tag file's interval column)
// compiled apart, one plan a class, the plans one after the other, each
// request carrying its class's interval. Tags without an interval take
// defaultms when any tag has one; when none has, this is CompilePlan.
std::vector<Request> CompileClasses(const std::vector<Tag>& tags, const CompileOptions& options, unsigned defaultms);

}  // namespace plchost

#endif
