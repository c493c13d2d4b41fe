// check-config FILE: checks a configuration file as --config does and
// prints the plan it stands for, with what may be fine where the file runs
// but is not here said as warnings.
#include <cstdlib>
#include <filesystem>

#include "commands.h"
#include "config/plan.h"
#include "config_options.h"
#include "report.h"

namespace plctool {

namespace {

// What may be fine where the file runs but is not here: said, and still ok.
std::vector<std::string> Warnings(const plcconfig::Config& c) {
    // Each warning starts with the place in the configuration file that set the value, so a reader
    // can go straight to it. An empty list means there is nothing to add.
    std::vector<std::string> w;
    for (const plcconfig::Line& l : c.lines) {
        std::error_code ec;
        const std::string& device = l.line.address;
        // Names starting with COM are Windows ports, which are not file system paths, so looking
        // for them would warn every time. The error_code overload keeps a failed lookup from
        // throwing; it counts as not existing.
        if (l.line.kind == plchost::LineKind::serial && device.rfind("COM", 0) != 0 && !std::filesystem::exists(device, ec))
            w.push_back(l.deviceat.Text() + ": " + device +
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

// The inner function runs after this one has returned, so it holds the file name through a shared
// pointer. ctx is held by reference and must outlive the parse.
void AddCheckConfigCommand(CLI::App& app, ToolContext& ctx) {
    CLI::App* sub = app.add_subcommand("check-config", "check a configuration file and print its plan: check-config FILE");
    sub->fallthrough();
    auto file = std::make_shared<std::string>();
    sub->add_option("file", *file, "the configuration (TOML)")->type_name("FILE");
    ctx.OnParsed(sub, [&ctx, file] {
        ctx.SetAction("check-config", [file](ToolContext& c) {
            // The positional FILE wins over --config; with neither it is a usage error, while a
            // file that fails its check is an ordinary failure with EXIT_FAILED.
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
            // Warnings leave the exit code at EXIT_OK. The last line reads "ok", "ok, with 1
            // warning" or "ok, with 2 warnings".
            Out(plan + said + (n ? "ok, with " + std::to_string(n) + " warning" + (n > 1 ? "s" : "") + "\n" : "ok\n"));
            return Finish(EXIT_OK);
        });
    });
}

}  // namespace plctool
