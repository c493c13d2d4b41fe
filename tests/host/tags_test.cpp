// Tag files and the plans compiled from them: a table of tag lists and the
// requests expected for each (contiguous tags, gaps below and above the
// budget, the 125-register limit, a station's own maximum, block reads, mixed
// areas and stations, bit tags), the tag file's errors, and one scan against
// the simulated controller right after writing known values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "error_check.h"
#include "host/session/driver.h"
#include "host/data/poller.h"
#include "host/session/session.h"
#include "host/data/tags.h"
#include "host/session/trace.h"
#include "sim/sim.h"
#include "sim/simserve.h"

namespace {

using testhost::Ok;

using plchost::Tag;

// "2 N100 f32" or "Y5": station (default 1), element, type (default u16 or
// bool); the tag is named after its place in the list.
std::vector<Tag> Tags(const std::vector<std::string>& rows) {
    std::vector<Tag> tags;
    for (const std::string& row : rows) {
        std::istringstream ss(row);
        std::vector<std::string> w;
        for (std::string x; ss >> x;) w.push_back(x);
        Tag t;
        std::size_t i = 0;
        // A row that starts with a digit names its station: in "2 N100 f32", w[0] gives 2 and i
        // moves on to the element. "N100" starts with a letter, so i stays 0 and the tag keeps its
        // default station.
        if (!w.empty() && std::isdigit(static_cast<unsigned char>(w[0][0]))) t.station = static_cast<unsigned>(std::stoul(w[i++]));
        std::string error;
        // Must run before the type is chosen, because the default type depends on the area it
        // fills in. The at() makes a row without an element throw instead of reading past the end.
        // The checks here are EXPECT, as gtest's ASSERT macros do not compile in a function that
        // returns a value.
        EXPECT_TRUE(plchost::ParseElement(w.at(i++), t.area, t.element, error)) << row << ": " << error;
        const std::string type = i < w.size() ? w[i] : t.area.kind == plchost::AreaKind::bit ? "bool" : "u16";
        EXPECT_TRUE(plchost::ParseValueType(type, t.format.type)) << row;
        // The number is taken before the push, so the first row is t0 and the name equals the
        // tag's index. The expected plans rely on this to show which row ended up in which
        // request.
        t.name = "t" + std::to_string(tags.size());
        // Comes last because it judges the finished tag: area, element, type and name have to be
        // set by now.
        EXPECT_TRUE(plchost::CheckTag(t, error)) << row << ": " << error;
        tags.push_back(t);
    }
    return tags;
}

// "1 N read 100 10: t0 t1" for each request, joined by " | ".
std::string PlanOf(const std::vector<Tag>& tags, const std::vector<plchost::Request>& plan) {
    std::string s;
    for (const plchost::Request& q : plan) {
        if (!s.empty()) s += " | ";
        s += std::to_string(q.station) + " " + q.area.letter + " " +
             (q.kind == plchost::RequestKind::words ? "words"
              : q.kind == plchost::RequestKind::bits ? "bits"
                                                     : "block") +
             " " + std::to_string(q.element) + " " + std::to_string(q.count) + ":";
        // q.tags holds indices into the list given to the compiler, printed in the order the
        // request keeps them. A list of N104, N100, N102 therefore prints as "t1 t2 t0", by
        // address and not by row.
        for (std::size_t i : q.tags) s += " " + tags[i].name;
    }
    return s;
}

// Every n-th register from first to last as u16 tags.
std::vector<std::string> Every(unsigned n, unsigned first, unsigned last, const std::string& prefix = "") {
    std::vector<std::string> v;
    // The last address is included: Every(2, 0, 130) gives N0, N2 ... N130, which is 66 rows and
    // so the tags t0 to t65.
    for (unsigned a = first; a <= last; a += n) v.push_back(prefix + "N" + std::to_string(a));
    return v;
}

std::string Names(unsigned from, unsigned to) {
    std::string s;
    // Both ends are included, and a space goes before each name, so the result can follow the
    // colon of a request directly, as PlanOf writes it: "0 125:" + " t0 t1".
    for (unsigned i = from; i <= to; ++i) s += " t" + std::to_string(i);
    return s;
}

// One row of the plan table: rows for Tags, the limits to compile under, and the whole plan in
// PlanOf's notation. maxgap is signed because 0 is a real setting, so the default needs a value
// outside the range.
struct PlanCase {
    const char* what;
    std::vector<std::string> tags;
    std::string maxrequest;  // as --max-request takes it; empty: default
    int maxgap;              // -1: default
    std::string plan;
};

// For words and block the count is in registers, for bits in groups of 16 counted from the first
// bit. So N100 and N110 take 11 registers with 9 unused between them, and M3 with M40 takes 3
// groups, since two would end at M34. N0 with N124 f32 would need 126 registers, one over the
// limit, so the f32 moves whole to a second read. Requests come out by station, then by area
// letter with capitals first, which puts N before d.
const PlanCase plans[] = {
    {"contiguous", {"N100", "N101", "N102 f32", "N104 f64"}, "", -1, "1 N words 100 8: t0 t1 t2 t3"},
    {"listed out of order", {"N104", "N100 u32", "N102"}, "", -1, "1 N words 100 5: t1 t2 t0"},
    {"overlapping views of one register", {"N100 u32", "N101 hex"}, "", -1, "1 N words 100 2: t0 t1"},
    {"a gap of 9 is read through", {"N100", "N110"}, "", -1, "1 N words 100 11: t0 t1"},
    {"a gap of 10 costs more than a request", {"N100", "N111"}, "", -1, "1 N words 100 1: t0 | 1 N words 111 1: t1"},
    {"max-gap 0 reads only what touches", {"N100", "N101", "N103"}, "", 0, "1 N words 100 2: t0 t1 | 1 N words 103 1: t2"},
    {"max-gap 50", {"N100", "N150"}, "", 50, "1 N words 100 51: t0 t1"},
    {"125 registers in one read", {"N0", "N124"}, "", 200, "1 N words 0 125: t0 t1"},
    {"the 126th register starts a new read", Every(2, 0, 130), "", -1,
     "1 N words 0 125:" + Names(0, 62) + " | 1 N words 126 5: t63 t64 t65"},
    {"a tag is never cut at the limit", {"N0", "N124 f32"}, "", 200, "1 N words 0 1: t0 | 1 N words 124 2: t1"},
    {"a station's maximum", {"N0", "N10", "N19", "2 N0", "2 N10", "2 N19"}, "2=16", -1,
     "1 N words 0 20: t0 t1 t2 | 2 N words 0 11: t3 t4 | 2 N words 19 1: t5"},
    {"every station's maximum", {"N0", "N8", "N16"}, "10", -1, "1 N words 0 9: t0 t1 | 1 N words 16 1: t2"},
    {"a maximum of 32: one block read instead of four reads", Every(1, 0, 99), "32", -1,
     "1 N block 0 100:" + Names(0, 99)},
    {"a maximum of 40: a read of 40 and a block read of the 60 left, fewer frames than one block read", Every(1, 0, 99),
     "40", -1, "1 N words 0 40:" + Names(0, 39) + " | 1 N block 40 60:" + Names(40, 99)},
    {"mixed areas and stations", {"2 N5", "d10 f32", "N7", "N8 s16"}, "", -1,
     "1 N words 7 2: t2 t3 | 1 d words 10 2: t1 | 2 N words 5 1: t0"},
    {"bits in one group and the next", {"Y0", "Y5", "Y15", "Y16"}, "", -1, "1 Y bits 0 2: t0 t1 t2 t3"},
    {"bits 9 groups apart are read through", {"Y0", "Y160"}, "", -1, "1 Y bits 0 11: t0 t1"},
    {"bits 10 groups apart are read apart", {"Y0", "Y176"}, "", -1, "1 Y bits 0 1: t0 | 1 Y bits 176 1: t1"},
    {"bits and words of one station", {"M3", "N3", "M40"}, "", -1, "1 M bits 3 3: t0 t2 | 1 N words 3 1: t1"},
    {"bits under a maximum of 2 groups", {"Y0", "Y20", "Y40"}, "2", -1, "1 Y bits 0 2: t0 t1 | 1 Y bits 40 1: t2"},
};

class Plans : public testing::TestWithParam<PlanCase> {};

TEST_P(Plans, TagsCompileIntoTheExpectedRequests) {
    const PlanCase& c = GetParam();
    const std::vector<Tag> tags = Tags(c.tags);
    plchost::CompileOptions options;
    std::string error;
    if (!c.maxrequest.empty()) {
        ASSERT_TRUE(plchost::ParseMaxRequest(c.maxrequest, options, error)) << error;
    }
    // The test has to come before the cast: -1 as unsigned would be a huge gap and would merge
    // reads far apart instead of leaving the default.
    if (c.maxgap >= 0) options.maxgap = static_cast<unsigned>(c.maxgap);
    // The plan is compared as one string, so the order of the requests and of the tags in them
    // counts as well as their ranges.
    EXPECT_EQ(PlanOf(tags, plchost::CompilePlan(tags, options)), c.plan) << c.what;
}

// gtest accepts only letters, digits and underscores in a case name, so other characters become
// '_': "max-gap 50" runs as max_gap_50. Names must also be unique, so two descriptions may not
// differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Table, Plans, testing::ValuesIn(plans), [](const testing::TestParamInfo<PlanCase>& i) {
    std::string n;
    for (const char* p = i.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

TEST(TagFile, ColumnsByHeaderQuotesCommentsAndDefaults) {
    // One file with the things spreadsheets add: a UTF-8 byte order mark ahead of the first
    // comment, CRLF line ends, capitalised headings in an order of their own, a blank line, and a
    // comma inside quotes.
    const std::string text =
        "\xEF\xBB\xBF# plant A\r\n"
        "Name,Element,Type,Order,Scale,Offset,Unit,Station\r\n"
        "boiler_temp,N100,s16,,0.1,,degC,\r\n"
        "\r\n"
        "flow,d10,f32,CDAB,,,\"m3/h, at 20 C\",2\r\n"
        "recipe,d20,str:5,BADC,,,,\r\n"
        "pump,Y5,,,,,,3\r\n";
    std::vector<Tag> tags;
    std::string error;
    // The default station is 7, which no row gives, so a tag on station 7 can only have got it
    // from this argument.
    ASSERT_TRUE(plchost::ParseTagFile(text, "plant.csv", 7, tags, error)) << error;
    ASSERT_EQ(tags.size(), 4u);
    EXPECT_EQ(tags[0].name, "boiler_temp");
    EXPECT_EQ(tags[0].station, 7u);
    EXPECT_EQ(tags[0].format.type, plchost::ValueType::s16);
    EXPECT_DOUBLE_EQ(tags[0].format.scale, 0.1);
    EXPECT_EQ(tags[0].unit, "degC");
    EXPECT_EQ(tags[1].station, 2u);
    EXPECT_EQ(tags[1].ElementText(), "d10");
    EXPECT_EQ(tags[1].format.order, plchost::ByteOrder::CDAB);
    EXPECT_EQ(tags[1].unit, "m3/h, at 20 C");
    EXPECT_EQ(tags[2].format.type, plchost::ValueType::str);
    EXPECT_EQ(tags[2].format.length, 5u);
    // Two characters share a register, and an odd length rounds up: str:5 takes 3 registers.
    EXPECT_EQ(tags[2].Size(), 3u);
    // The row leaves the type empty; being in a bit area makes it a bool.
    EXPECT_EQ(tags[3].format.type, plchost::ValueType::boolean);
    // Lines are counted as an editor shows them, with the comment and the blank line included:
    // header 2, boiler_temp 3, flow 5, recipe 6, pump 7.
    EXPECT_EQ(tags[3].line, 7u);
}

// A file that must be refused and a part of the message expected for it. The part is searched for
// anywhere in the message, so it includes the "t.csv:N" prefix just where the line number is under
// test.
struct BadFile {
    const char* text;
    const char* says;
};

const BadFile badfiles[] = {
    {"", "no header row"},
    {"name,element\n", "no tags"},
    {"name,addr\n", "t.csv:1: unknown column 'addr'"},
    {"name,type\n", "needs at least the columns name and element"},
    {"name,element,name\n", "column 'name' given twice"},
    {"name,element\nt,N1\nt,N2\n", "t.csv:3: tag name 't' is used twice"},
    {"name,element\nbad name,N1\n", "bad tag name 'bad name'"},
    {"name,element\nt,b10\n", "t.csv:2: t: unknown area letter 'b'"},
    {"name,element,type\nt,N1,float\n", "bad type 'float'"},
    {"name,element,type\nt,N1,str\n", "bad type 'str'"},
    {"name,element,type\nt,N1,str:0\n", "bad string length in 'str:0'"},
    {"name,element,type\nt,Y1,u16\n", "Y is a bit area: its tags are bool"},
    {"name,element,type\nt,N1,bool\n", "bool is for bit areas"},
    {"name,element,order\nt,N1,ABDC\n", "bad order 'ABDC'"},
    {"name,element,scale\nt,N1,x\n", "bad scale 'x'"},
    {"name,element,scale\nt,N1,0\n", "scale must be a number other than 0"},
    {"name,element,station\nt,N1,248\n", "bad station '248'"},
    {"name,element,type\nt,N65535,f32\n", "t.csv:2: t: N65535 f32: N65535..N65536 run past the end"},
    // Past the end of the area's part of the address space, where the
    // driver's address wraps into another area: the span, and for a bit
    // the group of 16 read from it.
    {"name,element,type\nt,j2879,u32\n", "t.csv:2: t: j2879 u32: j2879..j2880 run past the end"},
    {"name,element,type\nt,j2878,str:5\n", "t: j2878 str: j2878..j2880 run past the end"},
    {"name,element\nok,E5872\nt,E5887\n", "t.csv:3: t: E5887: a bit is read in a group of 16 from its element, and "
                                            "E5887..E5902 run past the end of the 16-bit Modbus address space; the last "
                                            "element of E is E5887; the last bit a group can start at is E5872"},
    {"name,element,unit\nt,N1,\"open\n", "quoted field is not closed"},
    {"name,element\nt,N1,x,x,x,x,x,x,x\n", "t.csv:2: field 3 ('x') has no column: the header names 2"},
    {"name,element\nx,N0,s16\n", "t.csv:2: field 3 ('s16') has no column: the header names 2"},
    {"name;element;type\nx;N0;s16;1\n", "t.csv:2: field 4 ('1') has no column: the header names 3"},
    {"name,element\nx,N0;s16\n", "bad element number in 'N0;s16'"},
    {"name,element,interval\nt,N1,0\n", "bad interval '0'"},
    {"name,element,interval\nt,N1,1s\n", "bad interval '1s'"},
    {"name,element,deadband\nt,N1,-1\n", "bad deadband '-1'"},
    {"name,element,deadband\nt,N1,%\n", "bad deadband '%'"},
    {"name,element,type,deadband\nt,N1,str:4,1\n", "its deadband can only be 0"},
    {"name,element,writable\nt,N1,maybe\n", "bad writable 'maybe': yes or no"},
};

TEST(TagFile, NorthColumns) {
    const std::string text =
        "name,element,interval,deadband,writable,description\n"
        "a,N1,250,0.5,yes,\"Boiler, inlet\"\n"
        "b,N2,,2.5%,NO,\n"
        "c,N3,,,,\n";
    std::vector<Tag> tags;
    std::string error;
    ASSERT_TRUE(plchost::ParseTagFile(text, "t.csv", 1, tags, error)) << error;
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].intervalms, 250u);
    EXPECT_TRUE(tags[0].hasdeadband);
    EXPECT_DOUBLE_EQ(tags[0].deadband, 0.5);
    EXPECT_FALSE(tags[0].deadbandpercent);
    EXPECT_TRUE(tags[0].writable);
    EXPECT_EQ(tags[0].description, "Boiler, inlet");
    // The percent sign is taken off and kept as a flag, so the deadband itself holds 2.5 and not
    // 0.025.
    EXPECT_TRUE(tags[1].deadbandpercent);
    EXPECT_DOUBLE_EQ(tags[1].deadband, 2.5);
    EXPECT_FALSE(tags[1].writable);
    EXPECT_EQ(tags[2].intervalms, 0u);
    // An empty deadband is told apart from a given one by this flag, not by a value of 0, which a
    // file may also write.
    EXPECT_FALSE(tags[2].hasdeadband);
    EXPECT_FALSE(tags[2].writable);
    // A file of semicolons writes a deadband with the decimal comma too.
    ASSERT_TRUE(plchost::ParseTagFile("name;element;deadband\nd;N4;2,5%\n", "t.csv", 1, tags, error)) << error;
    // The same vector still held a, b and c before this parse. Index 0 is now d, so a parse
    // replaces the list and does not append to it.
    EXPECT_TRUE(tags[0].deadbandpercent);
    EXPECT_DOUBLE_EQ(tags[0].deadband, 2.5);
}

// Carries a row of badfiles to the TEST_P further down; it needs no set-up, since parsing uses
// neither driver nor line.
class BadFiles : public testing::TestWithParam<BadFile> {};

// A long input is echoed as a short prefix, whichever column it is in.
TEST(TagFile, ErrorsEchoAShortPrefixOfALongField) {
    const std::string big(100000, 'x');
    // Each file puts the long text where a different check meets it: a name spoilt by a space, an
    // element, a type, a station, a scale, a heading and a field without a column. In the last two
    // the long name is itself accepted, and the error that quotes it comes later, from the
    // duplicate and from the element past the end of its area.
    const std::string files[] = {
        "name,element\n" + big + " y,N0\n",
        "name,element\nt," + big + "\n",
        "name,element,type\nt,N0," + big + "\n",
        "name,element,station\nt,N0," + big + "\n",
        "name,element,scale\nt,N0," + big + "\n",
        "name," + big + "\n",
        "name,element\nt,N0," + big + "\n",
        "name,element\n" + big + ",N0\n" + big + ",N1\n",
        "name,element\n" + big + ",j2880\n",
    };
    for (const std::string& text : files) {
        std::vector<Tag> tags;
        std::string error;
        EXPECT_FALSE(plchost::ParseTagFile(text, "t.csv", 1, tags, error));
        // The limit covers the whole message, so a field quoted twice or an uncut one among short
        // ones would break it. The output is cut to 400 characters too, or a failure would print
        // the full 100000.
        EXPECT_LT(error.size(), 400u) << error.substr(0, 400);
        EXPECT_NE(error.find("xxxxxxxxxx..."), std::string::npos) << error.substr(0, 400);
    }
}

// A spreadsheet in a locale with the decimal comma writes semicolons, and
// its numbers with commas.
TEST(TagFile, SemicolonsFromTheHeaderRow) {
    std::vector<Tag> tags;
    std::string error;
    ASSERT_TRUE(plchost::ParseTagFile("name;element;type;scale;offset;unit\n"
                                      "temp;N100;s16;0,1;-2,5;\"deg; C\"\n"
                                      "flow;d10;f32;;;m3/h, at 20 C\n",
                                      "t.csv", 1, tags, error))
        << error;
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].format.type, plchost::ValueType::s16);
    // "0,1" is one field here because the header row was split at semicolons, which also turns the
    // comma into the decimal point.
    EXPECT_DOUBLE_EQ(tags[0].format.scale, 0.1);
    EXPECT_DOUBLE_EQ(tags[0].format.offset, -2.5);
    EXPECT_EQ(tags[0].unit, "deg; C");
    // Unquoted, yet kept whole: a comma does not separate fields in this file.
    EXPECT_EQ(tags[1].unit, "m3/h, at 20 C");
    // In a file of commas, a comma in a number is no decimal point.
    EXPECT_FALSE(plchost::ParseTagFile("name,element,scale\nt,N0,\"0,1\"\n", "t.csv", 1, tags, error));
    // The quotes keep "0,1" together as one field, so the refusal is about the number and not
    // about a field too many.
    EXPECT_NE(error.find("bad scale '0,1'"), std::string::npos) << error;
}

// frames --tags shows what the frames of a wrapping tag would be: the tag
// is kept with a warning when the caller asks for one.
TEST(TagFile, WrappingTagsKeptWithAWarningWhenAsked) {
    std::vector<Tag> tags;
    std::vector<std::string> warnings;
    std::string error;
    // Passing the warnings list is what changes the outcome: the same kind of tag without it is an
    // error, as the rows of badfiles show.
    ASSERT_TRUE(plchost::ParseTagFile("name,element,type\na,N0\nb,j2879,u32\n", "t.csv", 1, tags, error, &warnings))
        << error;
    EXPECT_EQ(tags.size(), 2u);
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 matches at the start alone, so this checks that the warning begins
    // with the file and line, in the same form as the error.
    EXPECT_EQ(warnings[0].rfind("t.csv:3: b: j2879 u32: j2879..j2880 run past the end", 0), 0u) << warnings[0];
    // Other faults are still refused.
    EXPECT_FALSE(plchost::ParseTagFile("name,element,type\nb,j2879,u64\n", "t.csv", 1, tags, error, &warnings));
}

TEST_P(BadFiles, AreRefusedNamingTheLineAndTheField) {
    std::vector<Tag> tags;
    std::string error;
    // No warnings list is passed, so tags that run past the end of their area count as errors
    // here.
    EXPECT_FALSE(plchost::ParseTagFile(GetParam().text, "t.csv", 1, tags, error));
    EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
}

// Without a naming function gtest numbers the cases from 0, so a failing case is found by its
// place in badfiles, and a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, BadFiles, testing::ValuesIn(badfiles));

// Scan classes: neighbours of different intervals are read apart, the tags
// without one join the default class, and each request names its tags by
// their place in the whole list.
TEST(ScanClasses, CompileOnePlanAClass) {
    std::vector<Tag> tags = Tags({"N0", "N1", "N2", "N3", "Y5"});
    // N0 and N2 go into the 100 ms class while N1 and N3 keep 0, meaning none given, so the two
    // classes interleave in the address space.
    tags[0].intervalms = tags[2].intervalms = 100;
    tags[4].intervalms = 5000;
    plchost::CompileOptions options;
    const auto plan = plchost::CompileClasses(tags, options, 1000);
    // The gap rule works within a class: the first read covers N0 to N2 and passes over N1, which
    // the second read fetches again for its own class. Merging them would poll t1 and t3 at the
    // wrong rate.
    EXPECT_EQ(PlanOf(tags, plan), "1 N words 0 3: t0 t2 | 1 N words 1 3: t1 t3 | 1 Y bits 5 1: t4");
    ASSERT_EQ(plan.size(), 3u);
    EXPECT_EQ(plan[0].intervalms, 100u);
    EXPECT_EQ(plan[1].intervalms, 1000u);
    EXPECT_EQ(plan[2].intervalms, 5000u);
    // Without an interval anywhere, the one plan of before.
    const std::vector<Tag> plain = Tags({"N0", "N1"});
    EXPECT_EQ(PlanOf(plain, plchost::CompileClasses(plain, options, 1000)), "1 N words 0 2: t0 t1");
    // The default of 1000 is not filled in when no tag has an interval. The request keeps 0, which
    // the poller reads on every scan.
    EXPECT_EQ(plchost::CompileClasses(plain, options, 1000)[0].intervalms, 0u);
}

TEST(MaxRequest, TakesOneSizeOrSizesByStation) {
    plchost::CompileOptions o;
    std::string error;
    ASSERT_TRUE(plchost::ParseMaxRequest("64,2=32,5=16", o, error)) << error;
    // Station 1 has no entry of its own, so it falls back on the bare 64.
    EXPECT_EQ(o.MaxFor(1), 64u);
    EXPECT_EQ(o.MaxFor(2), 32u);
    EXPECT_EQ(o.MaxFor(5), 16u);
    // The limits from just outside: a size has to lie in 1 to 125 and a station in 1 to 247. An
    // empty text, a station without a size and a word are refused as well.
    for (const char* bad : {"", "0", "126", "0=5", "248=5", "2=", "x"})
        EXPECT_FALSE(plchost::ParseMaxRequest(bad, o, error)) << bad;
}

// Known values written through the codec, then one scan of the compiled plan:
// every tag reads back what was written, through merged reads, a block read
// and a bit read.
TEST(TagsOnTheSimulator, EveryTagReadsBackTheValueWritten) {
    // The order of these declarations matters at the end of the test: locals are destroyed in
    // reverse, so the session goes before the line, the controller and the driver it was set up
    // on.
    plchost::Driver driver;
    std::string error;
    const char* path = std::getenv("PLCRTU_DRIVER");
    ASSERT_TRUE(Ok(driver.Load(path ? path : plchost::Driver::DefaultPath())));
    plcsim::Controller sim(1);
    std::unique_ptr<plchost::Transport> line = plcsim::OpenSim(sim);
    plchost::Trace quiet;
    plchost::Session session(driver, *line, plchost::SessionOptions{}, quiet);

    // The layout decides the plan checked below. The N tags span N100 to N115 and leave out N105,
    // N108 and N109; the d tags span d0 to d38 with gaps of at most 6 registers; the three Y bits
    // fit in the group of 16 that starts at Y5.
    const std::string file =
        "name,element,type,order,scale,offset\n"
        "temp,N100,s16,,0.1,\n"
        "flow,N101,f32,CDAB,,\n"
        "total,N103,u32,ABCD,,\n"
        "delta,N106,s32,DCBA,,\n"
        "energy,N110,f64,BADC,,\n"
        "word,N114,hex,,,\n"
        "level,N115,u16,,0.5,-10\n"
        "name,d0,str:5,,,\n"
        "name2,d3,str:7,BADC,,\n"
        "half,d12,f32,,,\n"
        "huge,d20,f64,DCBA,,\n"
        "step,d30,s32,CDAB,,\n"
        "last,d38,u16,,,\n"
        "pump,Y5,bool,,,\n"
        "valve,Y17,bool,,,\n"
        "alarm,Y18,bool,,,\n";
    // One value per tag in file order, spelt exactly as FormatValue prints it, because the
    // read-back is compared as text: "1e+100" and "0xBEEF" would fail in another spelling.
    // "plcrtu" is one character short of its str:7, so the padding must not show up in the result.
    const std::vector<const char*> values = {
        "-12.3", "3.14", "4000000000", "-2000000000", "2.718281828459045", "0xBEEF", "20.5",  // N
        "HELLO", "plcrtu", "-0.5", "1e+100", "-7", "65535",                                   // d
        "1", "0", "1"};                                                                        // Y
    std::vector<Tag> tags;
    ASSERT_TRUE(plchost::ParseTagFile(file, "sim.csv", 1, tags, error)) << error;
    // The loops below index values by tag, so a row added to one list and not to the other has to
    // stop the test here.
    ASSERT_EQ(tags.size(), values.size());
    for (std::size_t i = 0; i < tags.size(); ++i) {
        const Tag& t = tags[i];
        // Bits are written one at a time by SetBit and skip Encode, which makes register words.
        if (t.area.kind == plchost::AreaKind::bit) {
            ASSERT_TRUE(Ok(session.SetBit(t.area.letter, 1, t.element, values[i][0] == '1')));
            continue;
        }
        std::vector<std::uint16_t> words;
        ASSERT_TRUE(plchost::Encode(t.format, values[i], words, error)) << error;
        ASSERT_TRUE(Ok(session.WriteWords(t.area.letter, 1, t.element, words)));
    }
    // The neighbour that must stay false, so that a bit read off by one shows.
    sim.SetCoil(0x6000 + 16, true);

    plchost::CompileOptions options;
    // A maximum of 32 leaves the 16 registers of N in one plain read, but the 39 registers of d no
    // longer fit, and that brings the block read into the plan.
    options.stationmax[1] = 32;
    const auto plan = plchost::CompilePlan(tags, options);
    ASSERT_EQ(plan.size(), 3u) << plchost::PlanText(tags, plan);
    // By area letter: N100..N115, Y5..Y20, then d0..d38 in two frames.
    EXPECT_EQ(plan[0].kind, plchost::RequestKind::words);
    EXPECT_EQ(plan[1].kind, plchost::RequestKind::bits);
    EXPECT_EQ(plan[2].kind, plchost::RequestKind::block);
    plchost::Poller poller(session, tags, plan, plchost::PollerOptions{});
    const plchost::ScanResult r = poller.Scan();
    for (std::size_t i = 0; i < tags.size(); ++i) {
        ASSERT_TRUE(r.readings[i].ok()) << tags[i].name << ": " << r.readings[i].error.text;
        // The comparison runs the whole way back: words to value, scale and offset applied, value
        // to text. A wrong byte order or a tag cut from the wrong place in a merged read shows as
        // a different text.
        EXPECT_EQ(plchost::FormatValue(tags[i].format, r.readings[i].value), values[i]) << tags[i].name;
    }
    // Counts requests, not frames: the block read takes two frames on the line and is still one
    // poll with one answer.
    EXPECT_EQ(poller.Stats().polls, 3u);
    EXPECT_EQ(poller.Stats().answers, 3u);
}

}  // namespace
