// The configuration file on the command line: --config FILE read once, and
// its line's settings under whatever the command line gives, so that the
// command line always wins and a file never sets what was typed.
#include "config_options.h"

#include <algorithm>

#include "config/plan.h"
#include "north_sink.h"
#include "sparkplug_sink.h"
#include "report.h"

namespace plctool {

namespace {

// The values of [mqtt] checked as poll checks its options, each at its key.
std::string MqttValueError(const plcconfig::Config& c) {
    if (!c.mqtt) return "";
    NorthText text;
    SparkplugText sparkplug;
    const bool edge = c.mqtt->Find("--sparkplug") != nullptr;
    for (const plcconfig::MqttOption& o : c.mqtt->options) {
        if (edge && JsonNorthOnly(o.option))
            return o.at.Text() + ": a key of the JSON north; Sparkplug B fixes its own topics and QoS, each line "
                                 "an edge node named after it (or its sparkplug_node)";
        if (SparkplugField(sparkplug, o.option)) {
            if (!edge) return o.at.Text() + ": a key of Sparkplug B: give sparkplug = \"GROUP\" too";
            const std::string error = SparkplugValueError(o.option, o.value);
            if (!error.empty()) return o.at.Text() + ": " + error;
            continue;
        }
        std::string* field = NorthField(text, o.option);
        if (!field) continue;
        *field = o.value;
        const std::string error = NorthValueError(o.option, o.value);
        if (!error.empty()) return o.at.Text() + ": " + error;
    }
    std::string option;
    const std::string error = NorthTogetherError(text, option);
    if (error.empty()) return "";
    for (const plcconfig::MqttOption& o : c.mqtt->options)
        if (o.option == option) return o.at.Text() + ": " + error;
    return c.mqtt->at.Text() + ": " + error;  // an option the file does not give, such as the user
}

}  // namespace

bool CheckConfig(const std::string& path, plcconfig::Config& c, std::string& error) {
    if (!plcconfig::Load(path, c, error) || !plcconfig::CheckFiles(c, error)) return false;
    error = MqttValueError(c);
    return error.empty();
}

std::shared_ptr<const plcconfig::Config> ReadConfigOption(const std::vector<std::string>& args) {
    std::string path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--config" && i + 1 < args.size()) path = args[i + 1];
        else if (args[i].rfind("--config=", 0) == 0) path = args[i].substr(9);
    }
    if (path.empty()) return nullptr;
    auto c = std::make_shared<plcconfig::Config>();
    std::string error;
    if (!CheckConfig(path, *c, error)) throw UsageError{error};
    return c;
}

namespace {

// The options of one line, as a file gives them and as the command line does.
bool LineOptionGiven(const OptionText& t, std::string& which) {
    const std::pair<const char*, bool> given[] = {
        {"--sim", t.sim},
        {"--serial", !t.serial.empty()},
        {"--tcp", !t.tcp.empty()},
        {"--modbus-tcp", !t.modbustcp.empty()},
        {"--baud", !t.baud.empty()},
        {"--parity", !t.parity.empty()},
        {"--stop", !t.stop.empty()},
        {"--timeout", !t.timeout.empty()},
        {"--retries", !t.retries.empty()},
        {"--stations", !t.simstations.empty()},
        {"--rs485", t.rs485},
        {"--rts-toggle", t.rtstoggle},
        {"--rts-delay-before", !t.rtsbefore.empty()},
        {"--rts-delay-after", !t.rtsafter.empty()},
        {"--echo", t.echo},
    };
    for (const auto& [name, on] : given)
        if (on) {
            which = name;
            return true;
        }
    return false;
}

}  // namespace

void FillNumber(std::string& text, const std::optional<unsigned>& v) {
    if (text.empty() && v) text = std::to_string(*v);
}

void FillLine(OptionText& t, const plcconfig::Line& line) {
    FillNumber(t.timeout, line.timeoutms);
    FillNumber(t.retries, line.tries);
    // The simulator's stations, when the line stays the file's simulator.
    const bool transport = !t.serial.empty() || !t.tcp.empty() || !t.modbustcp.empty();
    if (t.simstations.empty() && line.line.kind == plchost::LineKind::sim && !transport)
        for (std::size_t i = 0; i < line.simstations.size(); ++i)
            t.simstations += (i ? "," : "") + std::to_string(line.simstations[i]);
    // A command for one station talks to the line's first one unless told.
    if (t.station.empty() && !line.stations.empty()) t.station = std::to_string(line.stations[0].id);
}

void ApplyConfig(ToolContext& ctx, const std::string& command) {
    OptionText& t = ctx.text;
    if (!ctx.config) {
        if (!t.linename.empty()) throw UsageError{"--line " + Shown(t.linename) + ": a line of --config FILE, and none is given"};
        return;
    }
    // check-config reads the file whole; no line is picked from it.
    if (command == "check-config") return;
    const plcconfig::Config& c = *ctx.config;
    const plcconfig::Line* line = nullptr;
    if (!t.linename.empty()) {
        line = c.FindLine(t.linename);
        if (!line) {
            std::string names;
            for (const plcconfig::Line& l : c.lines) names += (names.empty() ? "" : ", ") + l.name;
            throw UsageError{"--line " + Shown(t.linename) + ": " + c.file + " has no such line (it has " + names + ")"};
        }
    } else if (c.lines.size() == 1) {
        line = &c.lines[0];
    } else if (command == "poll" && !c.poll.line.empty()) {
        line = c.FindLine(c.poll.line);
    } else if (command != "serve") {
        throw UsageError{command + ": " + c.file + " has " + std::to_string(c.lines.size()) +
                         " lines: choose one with --line NAME"};
    }
    ctx.line = line;
    std::string which;
    if (!line) {
        // serve runs every line of the file; a line option would not say which.
        if (LineOptionGiven(t, which))
            throw UsageError{which + ": " + c.file + " has " + std::to_string(c.lines.size()) +
                             " lines; to override one line's settings, run it alone with --line NAME"};
        return;
    }
    FillLine(t, *line);
}

std::vector<std::string> MqttArgs(const plcconfig::Config& c, const CLI::App& command, const std::string& linename) {
    std::vector<std::string> args;
    if (!c.mqtt) return args;
    auto options = c.mqtt->options;
    // {line} in the topics is the file's name of the line polled, unless the table says.
    std::string line = !linename.empty() ? linename : !c.poll.line.empty() ? c.poll.line
                                                    : c.lines.size() == 1 ? c.lines[0].name : "";
    const bool named = std::any_of(options.begin(), options.end(), [](const auto& o) { return o.option == "--line-name"; });
    const bool edge = c.mqtt->Find("--sparkplug") != nullptr;
    if (!named && !edge && !line.empty()) options.push_back({"--line-name", line, c.mqtt->at});
    // The file names the group; the line polled is its edge node, as under serve.
    const plcconfig::Line* polled = c.FindLine(line);
    for (plcconfig::MqttOption& o : options)
        if (o.option == "--sparkplug" && polled) o.value += "/" + polled->Node();
    for (const auto& [option, value, at] : options) {
        const CLI::Option* opt = command.get_option_no_throw(option);
        if (!opt)
            throw UsageError{at.Text() + ": " + command.get_name() + " in this build has no " + option +
                             " (no MQTT north)"};
        if (opt->count() > 0) continue;
        args.push_back(option);
        if (!value.empty()) args.push_back(value);
    }
    return args;
}

}  // namespace plctool
