// read, write, set, block-read, block-write: the commands that talk to a
// controller, chained with 'then' on one connection.
#include <memory>

#include "commands.h"
#include "host/data/bits.h"
#include "host/modbus.h"
#include "parse_step.h"
#include "report.h"
#include "step_results.h"
#include "typed.h"

namespace plctool {

namespace {

// Each station gets the whole chain of steps, in order, over one session. The checks in the first
// loop come before OpenLine, so a step they refuse stops the run before the line is opened. With
// one station the first failed step ends the run; with several, the run goes on and ends in
// EXIT_FAILED.
int RunTransactions(ToolContext& ctx) {
    const CommonOptions& o = ctx.options;
    const bool many = o.stations.size() > 1;
    for (const Step& s : ctx.steps) {
        // Among several stations only a plain read skips this check; block-read goes through it
        // like the writes.
        if (many && s.op != Operation::read) OneStation(o, s.text);
        if (!s.wraps.empty()) throw UsageError{s.wraps};
    }
    Line line;
    std::string error;
    Json results = Json::array();
    // A device another program holds is the user's to sort out, as a wrong option is.
    if (!OpenLine(o, line, error)) return Conclude(o.json, results, DeviceInUse(error) ? EXIT_USAGE : EXIT_FAILED, error);
    Session& session = *line.session;
    // A station list: one block of output per station; a station that fails
    // is reported in its block and the others are still read.
    std::string failure;
    for (unsigned each : o.stations) {
        const auto station = static_cast<std::uint8_t>(each);
        if (many && !o.json) Out("== station " + std::to_string(each) + "\n");
        for (const Step& s : ctx.steps) {
            if (ctx.steps.size() > 1 && !o.json) Out("== " + s.text + "\n");
            line.trace->Note(s.text + " (" + line.transport->Name() + ")");
            // Fresh for every step, so a write or a read of the other kind hands an empty vector
            // to the result functions, not the last step's values.
            std::vector<std::uint16_t> words;
            std::vector<std::uint8_t> bits;
            Error e;
            const auto count = static_cast<std::uint16_t>(s.count);
            // The bit-area test must stand before the plain read, or bit areas would go to
            // ReadWords. The last else takes whatever is left, which for the operations in
            // COMMANDS is block-write.
            if (s.op == Operation::blockread) e = session.BlockRead(s.area.letter, station, s.element, count, words);
            else if (s.op == Operation::read && s.area.kind == AreaKind::bit)
                e = ReadBitCount(session, s.area.letter, station, s.element, s.count, bits);
            else if (s.op == Operation::read) e = session.ReadWords(s.area.letter, station, s.element, count, words);
            else if (s.op == Operation::write) e = session.WriteWords(s.area.letter, station, s.element, s.words);
            else if (s.op == Operation::setbit) e = session.SetBit(s.area.letter, station, s.element, s.on);
            else e = session.BlockWrite(s.area.letter, station, s.element, s.words);
            if (!e.ok()) {
                Json failed = StepJson(s, each);
                failed["ok"] = false;
                failed["error"] = e.text;
                results.push_back(failed);
                const std::string why = (many ? "station " + std::to_string(each) + ": " : "") + s.text + ": " + e.text;
                // The steps after the failed one are not run; the results so far, with the failed
                // entry last, still go to Conclude.
                if (!many) return Conclude(o.json, results, EXIT_FAILED, why);
                Fail(why);
                if (failure.empty()) failure = why;
                // Goes on to the next step of the same station, not to the next station: with two
                // steps on stations 1 and 2, a failed first step on 1 is followed by the second
                // step on 1.
                continue;
            }
            if (o.json) results.push_back(ResultJson(s, each, words, bits));
            else Out(ResultText(s, each, words, bits));
        }
    }
    // Holds the first failure only, and is set only with several stations, since a single one has
    // returned above.
    return Conclude(o.json, results, failure.empty() ? EXIT_OK : EXIT_FAILED, failure, true);
}

struct TransactCommand {
    const char* name;
    Operation op;
    const char* args;
    const char* help;
};

// A new row becomes a subcommand by itself, but a new operation also needs its own branch in
// RunTransactions, or it would run as a block write.
const TransactCommand COMMANDS[] = {
    {"read", Operation::read, "ELEMENT [COUNT]", "read COUNT words (bit areas: COUNT bits)"},
    {"write", Operation::write, "ELEMENT VALUE...", "write words (function 06 for one, 16 for more)"},
    {"set", Operation::setbit, "ELEMENT on|off", "switch one bit"},
    {"block-read", Operation::blockread, "ELEMENT COUNT", "read up to 640 words in frames of 32"},
    {"block-write", Operation::blockwrite, "ELEMENT VALUE...", "write up to 3200 words in frames of 32 (or --from FILE)"},
};

}  // namespace

void AddTransactCommands(CLI::App& app, ToolContext& ctx) {
    // A runner set before this call is kept.
    if (!ctx.runsteps) ctx.runsteps = RunTransactions;
    for (const TransactCommand& c : COMMANDS) {
        CLI::App* sub = app.add_subcommand(c.name, c.help);
        sub->fallthrough();
        // CLI11 writes into these when it parses, after this function has returned, so they are
        // shared with the callback below, which keeps them alive.
        auto args = std::make_shared<std::vector<std::string>>();
        auto from = std::make_shared<std::string>();
        sub->add_option("args", *args, c.args)->type_name(c.args);
        auto type = std::make_shared<TypeText>();
        if (c.op != Operation::setbit) AddTypeOptions(*sub, *type);
        if (c.op == Operation::blockwrite)
            sub->add_option("--from", *from, "the values from a file: separated by spaces or commas, # comments")
                ->option_text("FILE");
        const std::string name = c.name;
        const Operation op = c.op;
        ctx.OnParsed(sub, [&ctx, sub, name, op, args, from, type] {
            // Looked up when the callback runs, because the option is added to the subcommand
            // after this function.
            const CLI::Option* tags = sub->get_option_no_throw("--tags");
            if (tags && tags->count()) return;  // read --tags: see cmd_poll.cpp
            std::vector<std::string> a{name};
            a.insert(a.end(), args->begin(), args->end());
            // Only block-write has a --from of its own; for the others this text stays empty and
            // the shared one is passed.
            ctx.steps.push_back(ParseStep(a, op, from->empty() ? ctx.text.from : *from, *type));
        });
    }
}

}  // namespace plctool
