// What poll prints of the poller: the records of a scan as a table, JSON
// lines or CSV rows, and the statistics at the end. The poller gives the
// readings and counts; how they look is the tool's.
#ifndef PLCRTU_TOOL_POLL_OUTPUT_H
#define PLCRTU_TOOL_POLL_OUTPUT_H

#include <string>
#include <vector>

#include "host/data/poller.h"
#include "host/data/tags.h"

namespace plctool {

using plchost::PollStats;
using plchost::ScanResult;
using plchost::Tag;

// The statistics as mbpoll prints them, with response times, backoffs and
// the line's failures and reconnects.
std::string StatsText(const PollStats& s);

// Records of a scan. station 0: every tag; otherwise only that station's tags,
// and the record names the station.
//
// JSON: one object, one line:
//   {"time":"...","poll":3,"ms":12.5,"values":{"tag":21.5,...},
//    "errors":{"tag":"text",...},"stations":{"1":{"state":"ok","failures":0},...}}
std::string RecordJson(const std::vector<Tag>& tags, const ScanResult& r, unsigned station = 0);
// CSV: time,poll,tag...,errors (time,poll,station,... for one station's
// tags); the header once, then a row a scan.
std::string RecordCsvHeader(const std::vector<Tag>& tags, unsigned station = 0);
std::string RecordCsv(const std::vector<Tag>& tags, const ScanResult& r, unsigned station = 0);
// The table: a heading line, then a line a tag. rawwords adds the hex and
// signed columns for u16 tags (the view of plain words).
std::string RecordTable(const std::vector<Tag>& tags, const ScanResult& r, unsigned station = 0,
                        bool rawwords = false);

}  // namespace plctool

#endif
