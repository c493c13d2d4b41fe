// The configuration file on the command line: --config FILE read once, its
// line's settings under whatever the command line gives, and check-config,
// which checks a file and prints what it would do.
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "commands.h"
#include "config/plan.h"
#include "north_sink.h"
#include "report.h"

namespace plctool {

namespace {

// The values of [mqtt] checked as poll checks its options, each at its key.
std::string MqttValueError(const plcconfig::Config& c) {
    if (!c.mqtt) return "";
    NorthText text;
    for (const plcconfig::MqttOption& o : c.mqtt->options) {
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

bool CheckConfig(const std::string& path, plcconfig::Config& c, std::string& error) {
    if (!plcconfig::Load(path, c, error) || !plcconfig::CheckFiles(c, error)) return false;
    error = MqttValueError(c);
    return error.empty();
}

// What may be fine where the file runs but is not here: said, and still ok.
std::vector<std::string> Warnings(const plcconfig::Config& c) {
    std::vector<std::string> w;
    for (const plcconfig::Line& l : c.lines) {
        std::error_code ec;
        if (l.link == plcconfig::Link::serial && l.device.rfind("COM", 0) != 0 && !std::filesystem::exists(l.device, ec))
            w.push_back(l.deviceat.Text() + ": " + l.device +
                        " does not exist on this machine (yet); serve answers 0A and opens it once it is there");
    }
    if (c.mqtt)
        for (const plcconfig::MqttOption& o : c.mqtt->options)
            if (o.option == "--mqtt-password-env" && !std::getenv(o.value.c_str()))
                w.push_back(o.at.Text() + ": the environment variable " + o.value +
                            " is not set here; poll needs it where it runs");
    return w;
}

}  // namespace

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

void Fill(std::string& text, const std::optional<unsigned>& v) {
    if (text.empty() && v) text = std::to_string(*v);
}

}  // namespace

void FillLine(OptionText& t, const plcconfig::Line& line_) {
    const plcconfig::Line* line = &line_;
    // The transport is the command line's whole, or the file's.
    if (!t.sim && t.serial.empty() && t.tcp.empty() && t.modbustcp.empty()) {
        switch (line->link) {
        case plcconfig::Link::sim: t.sim = true; break;
        case plcconfig::Link::serial: t.serial = line->device; break;
        case plcconfig::Link::tcp: t.tcp = line->tcp; break;
        }
    }
    Fill(t.baud, line->baud);
    Fill(t.stop, line->stop);
    if (t.parity.empty() && line->parity) t.parity = std::string(1, *line->parity);
    Fill(t.timeout, line->timeoutms);
    Fill(t.retries, line->tries);
    Fill(t.rtsbefore, line->rtsbeforeus);
    Fill(t.rtsafter, line->rtsafterus);
    t.rs485 = t.rs485 || line->rs485;
    t.rtstoggle = t.rtstoggle || line->rtstoggle;
    t.echo = t.echo || line->echo;
    if (t.simstations.empty() && line->link == plcconfig::Link::sim && t.sim)
        for (std::size_t i = 0; i < line->simstations.size(); ++i)
            t.simstations += (i ? "," : "") + std::to_string(line->simstations[i]);
    // A command for one station talks to the line's first one unless told.
    if (t.station.empty() && !line->stations.empty()) t.station = std::to_string(line->stations[0].id);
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
    if (!named && !line.empty()) options.push_back({"--line-name", line, c.mqtt->at});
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

void AddCheckConfigCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand("check-config", "check a configuration file and print its plan: check-config FILE");
    sub->fallthrough();
    auto file = std::make_shared<std::string>();
    sub->add_option("file", *file, "the configuration (TOML)")->type_name("FILE");
    ctx.OnParsed(sub, [&ctx, file] {
        ctx.SetAction("check-config", [file](ToolContext& c) {
            const std::string path = !file->empty() ? *file : c.text.config;
            if (path.empty()) throw UsageError{"check-config: give the FILE to check"};
            plcconfig::Config config;
            std::string error;
            if (!CheckConfig(path, config, error)) {
                if (c.options.json) return Conclude(true, Json::array(), EXIT_FAILED, error);
                return Fail(error);
            }
            const std::string plan = plcconfig::PlanText(config);
            const std::vector<std::string> warnings = Warnings(config);
            if (c.options.json) {
                Json step;
                step["command"] = "check-config";
                step["file"] = path;
                step["lines"] = config.lines.size();
                step["listeners"] = config.listeners.size();
                step["plan"] = plan;
                step["config"] = plcconfig::PlanJson(config);
                step["warnings"] = warnings;
                return Conclude(true, Json::array({step}), EXIT_OK);
            }
            std::string said;
            for (const std::string& w : warnings) said += "warning: " + w + "\n";
            const std::size_t n = warnings.size();
            Out(plan + said + (n ? "ok, with " + std::to_string(n) + " warning" + (n > 1 ? "s" : "") + "\n" : "ok\n"));
            return Finish(EXIT_OK);
        });
    });
}

}  // namespace plctool
