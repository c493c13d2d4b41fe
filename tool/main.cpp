// plcrtu: the reference host. It drives the driver exactly as a host
// application does and shows what goes on the wire.
//
// How to add a command: write tool/cmd_NAME.cpp with one function
//     void AddNameCommand(CLI::App& app, ToolContext& ctx)
// that adds a CLI11 subcommand to app, with its own options and arguments
// (the shared ones, --station, --tcp, --json and the rest, are already on
// app; see options.h), and calls ctx.OnParsed(sub, ...) to act once the line is
// parsed: a command that runs alone calls ctx.SetAction with the function
// that runs it (open the line with OpenLine, print through report.h, return
// an exit code from there); a command that 'then' may chain adds a Step to
// ctx.steps. Declare the function in commands.h, call it from BuildApp
// below and add the file to CMakeLists.txt. Wrong input is a UsageError
// (exit 2) whose text names the option or argument.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#else
#include <windows.h>
#include <shellapi.h>
#endif

#include "plcrtu/plcrtu_version.h"
#include "commands.h"
#include "config_options.h"
#include "report.h"

namespace plctool {
namespace {

const char* const FOOTER =
    "An ELEMENT is an area letter and an element number: N100, d10, M8000, Y5.\n"
    "Values are 0 to 65535, -32768 to -1, or hex 0x0000 to 0xFFFF.\n"
    "A command that talks to a controller needs its line: --serial DEVICE, --tcp HOST:PORT,\n"
    "--modbus-tcp HOST:PORT, --sim (the simulated controller) or --config FILE.\n"
    "Several commands can run on one connection, joined by 'then':\n"
    "  plcrtu --sim write d100 11 22 then read d100 2\n";

// The application for one part of the line: the shared options bound to
// text, and every command.
void BuildApp(CLI::App& app, OptionText& text, ToolContext& ctx) {
    app.footer(FOOTER);
    app.set_version_flag("--version", std::string("plcrtu ") + PLCRTU_VERSION);
    AddCommonOptions(app, text);
    AddTransactCommands(app, ctx);
    AddFramesCommand(app, ctx);
    AddPollCommands(app, ctx);
    AddDecodeCommand(app, ctx);
    AddSimCommand(app, ctx);
    AddScanCommand(app, ctx);
    AddProbeCommand(app, ctx);
    AddPortsCommand(app, ctx);
    AddServeCommand(app, ctx);
    AddCheckConfigCommand(app, ctx);
}

// The commands that talk to a controller, and so need a line.
bool NeedsLine(const std::string& command) {
    const char* const LINELESS[] = {"frames", "decode", "sim", "ports", "check-config"};
    return !command.empty() && std::find(std::begin(LINELESS), std::end(LINELESS), command) == std::end(LINELESS);
}

std::string CommandNames(const CLI::App& app) {
    std::string names;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        names += (names.empty() ? "" : " ") + sub->get_name();
    return names;
}

// An option given no value takes the next word, a command's name as like as
// not ("--tcp read N0"): that and an empty value are refused, naming the
// option.
// The options of the commands count as well as the shared ones ("poll
// --count ''" is not a poll without a count).
void CheckValues(const CLI::App& app, const CLI::App& top) {
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->count() == 0 || opt->get_type_size() == 0 || opt->get_positional()) continue;
        for (const std::string& v : opt->results()) {
            if (v.empty()) throw UsageError{opt->get_name() + " needs a value"};
            if (!top.get_subcommands([&v](const CLI::App* sub) { return sub->get_name() == v; }).empty())
                throw UsageError{opt->get_name() + " needs a value: '" + v + "' is a command"};
        }
    }
    for (const CLI::App* sub : app.get_subcommands()) CheckValues(*sub, top);
}

void CheckValues(const CLI::App& app) { CheckValues(app, app); }

// CLI11's complaints, said the way the rest of the tool says them.
UsageError Translate(const CLI::App& app, const CLI::ParseError& e) {
    CheckValues(app);
    const std::string what = e.what();
    const std::string name = what.substr(0, what.find(':'));
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e))
        return {what.find("At Most") != std::string::npos ? name + " is given more than once" : name + " needs a value"};
    if (dynamic_cast<const CLI::ConversionError*>(&e)) {
        const std::size_t at = what.find("--");
        const std::string flag = at == std::string::npos ? what : what.substr(at, what.find(' ', at) - at);
        return {Shown(flag) + " takes no value"};
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
        std::vector<std::string> extras = app.remaining(true);
        for (const std::string& x : extras)
            if (x.size() > 1 && x[0] == '-' && !(x[1] >= '0' && x[1] <= '9'))
                return {"unknown option " + Shown(x.substr(0, x.find('='))) + " (see plcrtu --help)"};
        const auto given = app.get_subcommands();
        if (!extras.empty() && given.empty())
            return {"unknown command '" + Shown(extras[0]) + "' (" + CommandNames(app) + ")"};
        if (!extras.empty()) return {given[0]->get_name() + ": unexpected '" + Shown(extras[0]) + "'"};
    }
    return {what};
}

int Main(int argc, char** argv) {
    std::vector<std::vector<std::string>> segments(1);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "then") {
            if (segments.back().empty()) throw UsageError{"'then' with no command before it"};
            segments.emplace_back();
        } else {
            segments.back().push_back(arg);
        }
    }
    if (segments.back().empty())
        throw UsageError{segments.size() > 1 ? "'then' with no command after it" : "no command given (see plcrtu --help)"};
    if (segments[0].size() == 1 && segments[0][0] == "help") segments[0][0] = "--help";
    WantJson(std::find(segments[0].begin(), segments[0].end(), "--json") != segments[0].end());

    ToolContext ctx;
    ctx.segments = segments.size();
    // Every part is parsed before any command looks at its arguments, so
    // that a mistake in the options is reported first. The applications
    // stay alive until then.
    std::vector<std::unique_ptr<CLI::App>> apps;
    std::vector<std::pair<std::size_t, std::function<void()>>> pending;
    std::vector<OptionText> later(segments.size());  // options after a 'then', only to refuse them
    bool blockwrite = false;
    bool needsline = false;
    std::string first;
    ctx.config = ReadConfigOption(segments[0]);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        ctx.finishers.clear();
        apps.push_back(std::make_unique<CLI::App>("plcrtu: reads and writes controllers through the plcrtu driver", "plcrtu"));
        CLI::App* app = apps.back().get();
        BuildApp(*app, k == 0 ? ctx.text : later[k], ctx);
        auto parse = [&](CLI::App& a, const std::vector<std::string>& words) -> int {
            std::vector<std::string> args(words.rbegin(), words.rend());
            try {
                a.parse(args);
            } catch (const CLI::CallForHelp& e) {
                return Finish(a.exit(e));
            } catch (const CLI::CallForVersion& e) {
                return Finish(a.exit(e));
            } catch (const CLI::ParseError& e) {
                throw Translate(a, e);
            }
            return -1;
        };
        if (const int code = parse(*app, segments[k]); code >= 0) return code;
        const auto subs = app->get_subcommands();
        const std::string command = subs.empty() ? "" : subs[0]->get_name();
        // The MQTT north of the file stands for poll's own options: they are
        // added to the line where it left them out, and the line parsed again.
        if (k == 0 && ctx.config && ctx.config->mqtt && command == "poll") {
            std::vector<std::string> words = segments[0];
            const std::vector<std::string> extra = MqttArgs(*ctx.config, *subs[0], ctx.text.linename);
            words.insert(words.end(), extra.begin(), extra.end());
            ctx.text = OptionText{};
            ctx.finishers.clear();
            apps.push_back(std::make_unique<CLI::App>("plcrtu: reads and writes controllers through the plcrtu driver", "plcrtu"));
            app = apps.back().get();
            BuildApp(*app, ctx.text, ctx);
            if (const int code = parse(*app, words); code >= 0) return code;
        }
        CheckValues(*app);
        if (k == 0) {
            ApplyConfig(ctx, command);
            ctx.options = Resolve(ctx.text, ctx.line);
            // serve runs every line of a file of several, each with its own transport.
            needsline = NeedsLine(command) && !(ctx.config && !ctx.line && command == "serve");
            first = command;
        } else {
            for (const CLI::Option* opt : app->get_options())
                if (opt->count() > 0)
                    throw UsageError{opt->get_name() + " after 'then': options go before the first command"};
        }
        std::size_t given = 0;
        for (const ToolContext::Finisher& f : ctx.finishers) {
            if (!f.command->parsed()) continue;
            ++given;
            blockwrite = blockwrite || f.command->get_name() == "block-write";
            pending.emplace_back(k, f.finish);
        }
        if (given == 0) throw UsageError{"no command given (see plcrtu --help)"};
    }
    if (!ctx.options.from.empty() && !blockwrite)
        throw UsageError{"--from " + ctx.options.from + ": values from a file are for block-write"};
    for (auto& p : pending) {
        ctx.segment = p.first;
        p.second();
    }
    // After the commands' own arguments are checked, so that a mistake in
    // them is said first.
    if (needsline) NeedLine(ctx.options, first);
    if (ctx.action) return ctx.action(ctx);
    return ctx.runsteps(ctx);
}

}  // namespace
}  // namespace plctool

#if defined(_WIN32)
namespace {

// Windows hands main() its arguments in the ANSI code page, where "é" is one
// byte that is no UTF-8: take them as the system holds them, in UTF-16, and
// make UTF-8 of them, the encoding every other part of the tool speaks.
std::vector<std::string> Utf8Arguments() {
    std::vector<std::string> out;
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wide) return out;
    for (int i = 0; i < n; ++i) {
        const int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(len > 0 ? static_cast<std::size_t>(len) : 1, '\0');
        if (len > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), len, nullptr, nullptr);
        arg.resize(std::strlen(arg.c_str()));
        out.push_back(std::move(arg));
    }
    LocalFree(wide);
    return out;
}

}  // namespace
#endif

int main(int argc, char** argv) {
#if !defined(_WIN32)
    std::signal(SIGPIPE, SIG_IGN);  // a master that hangs up is reported, not fatal
    // A file past the process's size limit (ulimit -f, systemd's LimitFSIZE)
    // is a failed write to report, as a full disk is, not a killed poller.
    std::signal(SIGXFSZ, SIG_IGN);
#else
    std::vector<std::string> utf8 = Utf8Arguments();
    std::vector<char*> utf8argv;
    for (std::string& a : utf8) utf8argv.push_back(a.data());
    utf8argv.push_back(nullptr);
    if (!utf8.empty()) {
        argc = static_cast<int>(utf8.size());
        argv = utf8argv.data();
    }
    SetConsoleOutputCP(CP_UTF8);  // what the tool prints is UTF-8
#endif
    try {
        return plctool::Main(argc, argv);
    } catch (const plctool::UsageError& e) {
        return plctool::Conclude(plctool::JsonWanted(), plctool::Json::array(), plctool::EXIT_USAGE, e.text);
    }
}
