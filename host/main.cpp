// veltrane: a host for compositing plug-ins of this interface. It loads a plug-in library, drives
// it through its exports and its IPlugin table only, and composites image files with it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "Session.h"
#include "commands.h"
#include "console.h"
#include "errors.h"
#include "formats.h"
#include "modes.h"
#include "options.h"
#include "process_guard.h"
#include "sequence.h"
#include "validate.h"
#include "veltrane/version.h"

using namespace veltrane;

namespace {

// Adjacent literals join at compile time, so the version macro must expand to a string literal.
constexpr char kVersion[] = "veltrane " VELTRANE_VERSION;

constexpr char kDescription[] =
    "veltrane: composites two images through a blend plug-in of this interface.\n"
    "'veltrane help COMMAND' or 'veltrane COMMAND --help' shows the options of one command.";

// The non-Windows text keeps a {read} placeholder that with_format_lists fills when main sets the
// footer; the Windows text has fixed format lists.
constexpr char kFooter[] =
#ifdef _WIN32
    "Images: PNG, JPEG, TIFF, GIF (first frame) and BMP are read, - is standard input; images\n"
    "are turned upright by their EXIF orientation unless --no-rotate. PNG, JPEG, TIFF and BMP are\n"
    "written, the format taken from OUT's extension or --format (- is standard output). An\n"
    "output file appears complete or not at all, its folder made if missing. File names may hold\n"
    "any Unicode character.\n"
#else
    "Images: {read} are read, - is standard\n"
    "input; images are turned upright by their EXIF orientation unless --no-rotate. PNG, JPEG,\n"
    "WebP and TIFF are written, the format taken from OUT's extension or --format (- is standard\n"
    "output; veltrane.exe: PNG, JPEG, TIFF, GIF, BMP in and PNG, JPEG, TIFF, BMP out). An output\n"
    "file appears complete or not at all, its folder made if missing; a device or FIFO is\n"
    "written directly, a symbolic link's target is replaced and keeps its mode.\n"
#endif
    "\n"
    "FIRST is the base: the opacity mixes the mode's result back with FIRST, and the output keeps\n"
    "FIRST's alpha (and has an alpha channel only when FIRST has one). SECOND is the layer: its\n"
    "alpha masks the effect, a pixel of alpha A composited at opacity * A / 255. Grey inputs give\n"
    "a grey output. Pixels reach the plug-in as 4 bytes in the order of a Windows 32-bit DIB:\n"
    "byte 0 blue, 1 green, 2 red, 3 alpha.\n"
    "\n"
    "Exit status: 0 success; 1 failure at run time (a file missing, unreadable, corrupt or too\n"
    "large; sizes that differ without --offset, --gravity or --fit; a plug-in that does not\n"
    "load; a frame of a sequence that failed or has no partner; a failed check of validate); 2 a\n"
    "usage error (unknown command, option or mode, mode index outside 0-27, opacity not a\n"
    "decimal number, unknown output format or one that OUT's name contradicts, quality,\n"
    "compression or thread count out of range, missing arguments).\n"
    "Without --plugin the plug-in installed with this program is used: the one beside it, or\n"
    "the one in its lib/veltrane folder.";

// Shared by info, modes, and by blend and sheet through add_images, so --plugin reads the same
// everywhere.
void add_plugin_option(CLI::App* command, std::string& plugin) {
    command->add_option("--plugin", plugin,
                        "plug-in library (default: the one installed with veltrane)")
        ->type_name("LIB");
}

// The callbacks set the process-wide verbosity as the flags are parsed; excludes makes CLI11
// refuse both together, which parser_message reports as an ExcludesError.
void add_verbosity_flags(CLI::App* command) {
    CLI::Option* quiet = command->add_flag_callback(
        "-q,--quiet", [] { set_verbosity(Verbosity::kQuiet); }, "print nothing but errors");
    CLI::Option* verbose =
        command->add_flag_callback("-v,--verbose", [] { set_verbosity(Verbosity::kVerbose); },
                                   "say what is done, file by file");
    verbose->excludes(quiet);
}

// The request as the command line gives it; the mode and opacity are checked once the plug-in's
// list is known (open_request).
struct CommandLine {
    // Mode and opacity stay text here because they can be checked only once the plug-in's mode
    // list is loaded; offset, gravity and fit stay empty unless given, and read_layout skips the
    // empty ones.
    BlendRequest request;
    std::string mode = "Dark";
    std::string opacity = "100";
    std::string offset, gravity, fit;
};

// --offset X,Y: two whole numbers, either may be negative.
void parse_offset(const std::string& text, Layout& layout) {
    // Only the first comma splits, so "1,2,3" leaves "2,3" as Y, which fails the digit check.
    const size_t comma = text.find(',');
    auto whole = [&](const std::string& part, int64_t& to) {
        // One optional sign, then 1 to 9 digits: "-20" has sign 1, size 3 and digits "20", giving
        // -20; "+" alone or "1234567890" fails. Nine digits keep stoll far from overflow.
        const size_t sign = !part.empty() && (part[0] == '-' || part[0] == '+') ? 1 : 0;
        if (part.size() == sign || part.size() > sign + 9 ||
            part.find_first_not_of("0123456789", sign) != std::string::npos) {
            return false;
        }
        to = std::stoll(part);
        return true;
    };
    if (comma == std::string::npos || !whole(text.substr(0, comma), layout.x) ||
        !whole(text.substr(comma + 1), layout.y)) {
        throw UsageError("--offset takes two whole numbers of pixels, X,Y (as 10,-20), not \"" +
                         text + "\"");
    }
    // placed is set only after both parts have parsed.
    layout.placed = true;
}

// --gravity as ImageMagick names it, in any case.
void parse_gravity(const std::string& text, Layout& layout) {
    // Rows are the vertical anchor, 0 top to 2 bottom, and columns the horizontal one, so "south"
    // sets anchor_x 1 and anchor_y 2; "centre" is taken as another name for the middle cell.
    static const char* const kNames[3][3] = {{"northwest", "north", "northeast"},
                                             {"west", "center", "east"},
                                             {"southwest", "south", "southeast"}};
    const std::string name = folded_mode_name(text);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            if (name == kNames[y][x] || (y == 1 && x == 1 && name == "centre")) {
                layout.anchor_x = x;
                layout.anchor_y = y;
                layout.placed = true;
                return;
            }
        }
    }
    throw UsageError("unknown gravity \"" + text + "\"; the gravities are NorthWest, North, "
                     "NorthEast, West, Center, East, SouthWest, South and SouthEast");
}

void parse_fit(const std::string& text, Layout& layout) {
    const std::string name = folded_mode_name(text);
    if (name == "fill") {
        layout.fit = Fit::kFill;
    } else if (name == "contain") {
        layout.fit = Fit::kContain;
    } else if (name == "cover") {
        layout.fit = Fit::kCover;
    } else {
        throw UsageError("unknown fit \"" + text + "\"; --fit takes fill, contain or cover");
    }
    // Because read_layout parses gravity before fit, placed here means only that --gravity was
    // given; --offset is parsed later and does not stop the centring.
    if (!layout.placed) {  // fitted images are centred unless --gravity says otherwise
        layout.anchor_x = layout.anchor_y = 1;
    }
}

// The order matters: gravity sets the anchor, fit centres only when gravity did not, and the
// offset then counts from whatever anchor remains, so --fit with --offset offsets from the centre.
void read_layout(CommandLine& line) {
    Layout& layout = line.request.layout;
    if (!line.gravity.empty()) parse_gravity(line.gravity, layout);
    if (!line.fit.empty()) parse_fit(line.fit, layout);
    if (!line.offset.empty()) parse_offset(line.offset, layout);
}

// Used by both blend and sheet, each with its own CommandLine, so the two commands never share
// parsed values.
void add_images(CLI::App* command, CommandLine& line) {
    BlendRequest& request = line.request;
    // An empty type name keeps a type label out of the help for the positionals.
    command->add_option("FIRST", request.first, "first image, the base; its alpha is kept")
        ->required()
        ->type_name("");
    command->add_option("SECOND", request.second,
                        "second image, the layer: FIRST's size, or placed with --offset, "
                        "--gravity or --fit")
        ->required()
        ->type_name("");
    // A missing -o becomes a RequiredError that parser_message rewrites as "no output: name it
    // with -o OUT".
    command
        ->add_option("-o,--output", request.out,
                     "output image, its format from the extension or --format; - is standard "
                     "output")
        ->required()
        ->type_name("OUT");
    command->add_option("--opacity", line.opacity, "in percent: 50 or 50%; default 100")
        ->type_name("PERCENT");
    add_plugin_option(command, request.plugin);

    // Where SECOND goes and which of its pixels count.
    command->add_flag("--ignore-alpha", request.layout.ignore_alpha,
                      "SECOND's alpha does not mask the effect: every pixel at the opacity");
    command->add_option("--offset", line.offset,
                        "SECOND's top-left corner at X,Y of FIRST, or X,Y from the --gravity "
                        "anchor, inward")
        ->type_name("X,Y");
    command->add_option("--gravity", line.gravity,
                        "align SECOND: NorthWest, North, NorthEast, West, Center, East, "
                        "SouthWest, South, SouthEast")
        ->type_name("NAME");
    command->add_option("--fit", line.fit,
                        "scale SECOND to FIRST's size first: fill (stretched), contain (all "
                        "of it, letterboxed) or cover (all of FIRST, cropped)")
        ->type_name("HOW");

    // How images are read and written.
#ifdef _WIN32
    command->add_option("--format", request.save.format,
                        "output format: png, jpeg, tiff or bmp (default: from OUT's extension; "
                        "PNG for standard output)");
    command->add_option("--quality", request.save.quality, "JPEG quality, 1-100 (default 90)");
#else
    command->add_option("--format", request.save.format,
                        with_format_lists("output format: {written} (default: from OUT's extension; "
                        "PNG for standard output)"));
    command->add_option("--quality", request.save.quality,
                        "JPEG and lossy WebP quality, 1-100 (default 90)");
#endif
    command->add_option("--compression", request.save.compression,
                        "PNG compression level, 0 (none, fastest) to 9 (smallest; default 4)");
#ifndef _WIN32
    command->add_flag("--lossless", request.save.lossless, "WebP: lossless");
#endif
    // The flag can only turn rotation off; no option sets it back on.
    command->add_flag_function(
        "--no-rotate", [&request](int64_t) { request.load.rotate = false; },
        "keep images as stored, ignoring their EXIF orientation");
    command->add_option("--threads", request.threads,
                        "threads to use (default, or 0: one per core)");
}

CLI::App* add_info(CLI::App& app, std::string& plugin) {
    CLI::App* info = app.add_subcommand("info", "show everything the plug-in answers");
    add_plugin_option(info, plugin);
    return info;
}

CLI::App* add_modes(CLI::App& app, std::string& plugin) {
    CLI::App* modes = app.add_subcommand("modes", "list the 28 modes: index, name, label, formula");
    add_plugin_option(modes, plugin);
    return modes;
}

CLI::App* add_blend(CLI::App& app, CommandLine& line) {
    CLI::App* blend =
        app.add_subcommand("blend", "composite FIRST and SECOND into OUT, or numbered frames");
    add_images(blend, line);
    // The mode stays text, a name or an index, until open_request checks it against the plug-in.
    blend->add_option("--mode", line.mode, "name or index, default Dark; see 'veltrane modes'")
        ->type_name("MODE");
    blend->add_option("--shard", line.request.shard,
                      "numbered frames: only those at positions K, K+N... (from 0)")
        ->type_name("K/N");
    add_verbosity_flags(blend);
    blend->footer(
        "FIRST, SECOND and OUT may name numbered frames, as a/%04d.png: every frame number that\n"
        "both inputs have is composited into OUT with that number, on all cores. SECOND may also\n"
        "be one image for every frame. A frame that only one input has is reported and the exit\n"
        "status is 1; the others are still written. --shard K/N splits a sequence across\n"
        "machines (a Slurm array, a Kubernetes indexed Job): the frame at position P in number\n"
        "order, counted from 0, goes to shard P mod N; shards 0/N to N-1/N write every frame.");
    return blend;
}

CLI::App* add_sheet(CLI::App& app, CommandLine& line, SheetOptions& options) {
    CLI::App* sheet = app.add_subcommand("sheet", "every mode on one contact sheet with captions");
    add_images(sheet, line);
    // The empty range description keeps CLI11's range text out of the help; a value outside the
    // range raises a ValidationError that parser_message turns into "--columns must be a whole
    // number from 1 to 28".
    sheet->add_option("--columns", options.columns, "tiles per row, 1-28; default 7")
        ->check(CLI::Range(1, 28).description(""))
        ->type_name("N");
    sheet->add_option("--tile", options.tile, "tile width, 128-2048; default the input's, <= 512")
        ->check(CLI::Range(128, 2048).description(""))
        ->type_name("WIDTH");
    sheet->add_option("--modes", options.modes, "modes by name or index, with commas; default all")
        ->type_name("LIST");
    add_verbosity_flags(sheet);
    return sheet;
}

// With check empty this asks for a full validation under the timeout and memory limits; with check
// set, main runs just that one check and answers with the token.
struct ValidateRequest {
    std::string library;
    int timeout = kDefaultCheckSeconds;
    int memory = kDefaultCheckMemoryMiB;
    std::string check;  // the child's side: run this one check
    std::string token;  // and answer with this run's token
};

CLI::App* add_validate(CLI::App& app, ValidateRequest& request) {
    CLI::App* validate = app.add_subcommand(
        "validate", "check a plug-in library against the contract of this interface");
    validate
        ->add_option("LIB", request.library,
                     "plug-in library, a path: a bare name is the file in the current folder "
                     "(default: the one installed with veltrane)")
        ->type_name("");
    validate
        ->add_option("--timeout", request.timeout,
                     "seconds each check may take before it is stopped and fails (default " +
                         std::to_string(kDefaultCheckSeconds) + ")")
        ->check(CLI::Range(1, 86400));
    validate
        ->add_option("--memory", request.memory,
                     "MiB of memory each check may use before it is stopped and fails (default " +
                         std::to_string(kDefaultCheckMemoryMiB) + ")")
        ->check(CLI::Range(64, 1 << 20))
        ->type_name("MIB");
    // An empty group hides these options from the help while still parsing them.
    validate->add_option("--run-check", request.check)->group("");
    validate->add_option("--token", request.token)->group("");
    return validate;
}

CLI::App* add_samples(CLI::App& app, std::string& folder) {
    CLI::App* samples =
        app.add_subcommand("samples", "write two sample images into FOLDER, made if missing");
    samples->add_option("FOLDER", folder, "folder for first.png and second.png")
        ->required()
        ->type_name("");
    return samples;
}

CLI::App* add_help(CLI::App& app, std::string& topic) {
    CLI::App* help = app.add_subcommand("help", "show this help, or the help of one command");
    help->add_option("COMMAND", topic, "the command to explain")->type_name("");
    return help;
}

// "veltrane help [COMMAND]".
int run_help(const CLI::App& app, const std::string& topic) {
    // make_help is given the top-level app explicitly, because at this point the command that was
    // parsed is help itself.
    if (topic.empty()) {
        // app.help() would show the help of the command that was given: "help" itself.
        std::fputs(app.get_formatter()
                       ->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                       .c_str(),
                   stdout);
        return 0;
    }
    // An empty filter makes get_subcommands return every subcommand, parsed or not.
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_name() == topic) {
            std::fputs(command->help(app.get_name()).c_str(), stdout);
            return 0;
        }
    }
    throw UsageError("no command \"" + topic + "\"; 'veltrane help' lists the commands");
}

// The first argument names the command (or asks for help or the version); CLI11 would only say
// that a command is required.
void refuse_unknown_command(const CLI::App& app, int argc, char** argv) {
    // main handles a bare "veltrane" before this, so argv[1] exists here.
    if (argc < 2) return;
    const std::string name = argv[1];
    if (name[0] == '-') {
        if (name == "-h" || name == "--help" || name == "--version") return;
        throw UsageError("unknown option \"" + name + "\" before the command; options follow " +
                         "the command: veltrane COMMAND [OPTIONS]");
    }
    std::string names;
    std::vector<std::string> commands;
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_name() == name) return;
        // Only commands with a non-empty group are offered as names; main puts all seven in
        // "Commands" before this runs.
        if (!command->get_group().empty()) {
            names += (names.empty() ? "" : ", ") + command->get_name();
            commands.push_back(command->get_name());
        }
    }
    // When did_you_mean finds no close name it returns empty, and the error lists every command
    // instead.
    const std::string near = did_you_mean(name, commands);
    throw UsageError("unknown command \"" + name + "\";" +
                     (near.empty() ? " the commands are " + names : near));
}

// The long option names of the program and its commands, without dashes.
std::vector<std::string> long_option_names(const CLI::App& app) {
    std::vector<std::string> names;
    std::vector<const CLI::App*> apps = app.get_subcommands({});
    // The top-level app is added last so its own options, such as --help and --version, count too.
    apps.push_back(&app);
    for (const CLI::App* each : apps) {
        for (const CLI::Option* option : each->get_options()) {
            for (const std::string& name : option->get_lnames()) names.push_back(name);
        }
    }
    return names;
}

// What `command` takes, for check_arguments.
CommandSyntax syntax_of(const CLI::App& command) {
    // Positionals are kept in declaration order with a count of the required ones; every other
    // option keeps its dashed names and whether it takes a value, which is false for flags, whose
    // minimum is zero items.
    CommandSyntax syntax;
    syntax.name = command.get_name();
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_positional()) {
            syntax.positionals.push_back(option->get_name());
            if (option->get_required()) ++syntax.required;
            continue;
        }
        OptionSyntax each;
        for (const std::string& name : option->get_snames()) each.names.push_back("-" + name);
        for (const std::string& name : option->get_lnames()) each.names.push_back("--" + name);
        each.takes_value = option->get_items_expected_min() > 0;
        syntax.options.push_back(each);
    }
    return syntax;
}

// The usage line with what a command requires, `-o OUT` included:
// "Usage: veltrane blend FIRST SECOND -o OUT [OPTIONS]".
class Formatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App* app, std::string name) const override {
        // The top level keeps CLI11's usage line, and only commands get this one.
        if (app->get_parent() == nullptr) return CLI::Formatter::make_usage(app, name);
        std::string line = get_label("Usage") + ": " + name;
        for (const CLI::Option* option : app->get_options()) {
            if (!option->get_positional()) continue;
            // Positionals come first in declaration order, optional ones in brackets, then each
            // required option as its first short name and its type name; in the commands here -o
            // is the only such option.
            line += option->get_required() ? " " + option->get_name()
                                           : " [" + option->get_name() + "]";
        }
        for (const CLI::Option* option : app->get_options()) {
            if (option->get_positional() || !option->get_required()) continue;
            line += " -" + option->get_snames().front() + " " + option->get_type_name();
        }
        return line + " [OPTIONS]\n";
    }
};

// A parser error in our words. Most mistakes are caught by check_arguments first, in its own.
std::string parser_message(const CLI::ParseError& e) {
    const std::string name = e.get_name();
    const std::string what = e.what();
    // CLI11's missing-option error names --output, which is the only required option set up here.
    if (name == "RequiredError" && what.find("--output") != std::string::npos) {
        return "no output: name it with -o OUT";
    }
    if (name == "ExcludesError") return "-q (--quiet) and -v (--verbose) ask for opposite things";
    if (name == "ConversionError" || name == "ValidationError") {
        // "--tile: Value 20 not in range 128 to 2048", "Could not convert: --quality = abc"
        const size_t dash = what.find("--");
        const std::string option =
            dash == std::string::npos ? "a value" : what.substr(dash, what.find_first_of(" :=", dash) - dash);
        size_t range = what.find("in range ");
        if (range != std::string::npos) {
            return option + " must be a whole number from " + what.substr(range + 9);
        }
        return option + " takes a whole number";
    }
    return what;
}

// "veltrane blend a.png b.png out.png": ImageMagick's composite takes the output as the last name;
// here it is -o. Says so when a third name stands where the output was missing.
std::string output_hint(const CLI::App& app, const std::vector<std::string>& args) {
    // Only blend and sheet take images and -o.
    if (args.empty() || (args[0] != "blend" && args[0] != "sheet")) return "";
    const CLI::App* command = app.get_subcommand(args[0]);
    std::vector<std::string> names;
    for (size_t i = 1; i < args.size(); ++i) {
        // Anything shorter than two characters or not starting with a dash counts as a name, so
        // "-" for standard input or output is one.
        if (args[i].size() < 2 || args[i][0] != '-') {
            names.push_back(args[i]);
            continue;
        }
        const CLI::Option* option = command->get_option_no_throw(args[i]);
        // An unknown option, or one written with its value after "=", uses only its own token.
        if (option == nullptr || args[i].find('=') != std::string::npos) continue;
        if (option->check_name("-o")) return "";  // the output was given; something else is wrong
        // Skipping the option's value keeps it from being counted as an image name, so "--mode
        // Dark a b c" still finds three names.
        if (option->get_items_expected_min() > 0) ++i;  // its value
    }
    // Exactly three names means the third was meant as the output: "blend a.png b.png out.png"
    // gets the hint "-o out.png".
    if (names.size() != 3) return "";
    return "; to write \"" + names[2] + "\", name it with -o: -o " + names[2];
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process(true);  // before any thread: closed standard streams, the mask, the handlers
    // Runs before CLI11 sees the arguments, so the parser works on the rewritten argc and argv.
    use_utf8(argc, argv);
    CLI::App app{kDescription, "veltrane"};
    app.formatter(std::make_shared<Formatter>());
    // A repeated option takes its last value, as in ImageMagick and ffmpeg; commands copy this.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Exactly one command must be given; main also refuses a bare invocation before parsing.
    app.require_subcommand(1);
    app.allow_windows_style_options(false);  // "/path/to/file" is a file, not an option
    app.set_help_flag("-h,--help", "show this help and exit");  // the commands copy it
    app.set_version_flag("--version", kVersion, "show the version and exit");

    std::string info_plugin, modes_plugin, samples_folder, help_topic;
    ValidateRequest validate_request;
    CommandLine blend_line, sheet_line;
    SheetOptions sheet_options;
    CLI::App* info = add_info(app, info_plugin);
    CLI::App* modes = add_modes(app, modes_plugin);
    CLI::App* blend = add_blend(app, blend_line);
    CLI::App* sheet = add_sheet(app, sheet_line, sheet_options);
    CLI::App* validate = add_validate(app, validate_request);
    CLI::App* samples = add_samples(app, samples_folder);
    CLI::App* help = add_help(app, help_topic);
    // The shared group heads the commands in the help and lets refuse_unknown_command list them.
    for (CLI::App* command : {info, modes, blend, sheet, validate, samples, help}) {
        command->group("Commands");
    }
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    // Subcommands copy the footer of their parent when made; the notes are said once, here.
    app.footer(with_format_lists(kFooter));

    // A bare invocation prints the full help to standard error and exits with the usage status,
    // not 0.
    if (argc < 2) {  // what to type, rather than only that something is missing
        std::fputs(app.help().c_str(), stderr);
        return kExitUsageError;
    }
    // args leaves out the program name, so args[0] is the command or a leading option.
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // The checks run before CLI11 parses: the command name, argument traps, then the command's
        // own syntax, so most mistakes are reported in this program's words and CLI11 catches the
        // rest.
        refuse_unknown_command(app, argc, argv);
        refuse_argument_traps(args, long_option_names(app));
        for (const CLI::App* command : app.get_subcommands({})) {
            if (command->get_name() != args[0]) continue;
            // A help request skips check_arguments, so "blend --help" without the required images
            // still shows the help.
            const bool asks_help =
                std::find_if(args.begin(), args.end(), [](const std::string& arg) {
                    return arg == "-h" || arg == "--help";
                }) != args.end();
            if (!asks_help) {
                try {
                    check_arguments(syntax_of(*command),
                                    std::vector<std::string>(args.begin() + 1, args.end()));
                } catch (const UsageError& e) {
                    // The rethrown error adds the -o hint, when it applies, and points to that
                    // command's help.
                    throw UsageError(e.what() + output_hint(app, args) +
                                     "\n'veltrane help " + args[0] + "' shows the options.");
                }
            }
        }
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            // Help and version requests arrive as parse errors with exit code 0; app.exit prints
            // them and returns 0.
            if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
            std::string command;
            // Without a filter this lists only the commands that were parsed, and each assignment
            // replaces the last, so the line names the command in use, as in "'veltrane help
            // blend'".
            for (const CLI::App* sub : app.get_subcommands()) command = " " + sub->get_name();
            std::fprintf(stderr, "veltrane: %s%s\n'veltrane help%s' shows the options.\n",
                         parser_message(e).c_str(), output_hint(app, args).c_str(),
                         command.c_str());
            return kExitUsageError;
        }

        if (*help) return run_help(app, help_topic);
        if (*info) return run_info(info_plugin);
        if (*modes) return run_modes(modes_plugin);
        // Blend and sheet share a path: the layout is parsed, then open_request checks mode and
        // opacity against the loaded plug-in and returns the session, which stays alive until the
        // command returns.
        if (*blend || *sheet) {
            CommandLine& line = *blend ? blend_line : sheet_line;
            read_layout(line);
            const std::unique_ptr<Session> session =
                open_request(line.request, line.mode, line.opacity);
            if (*blend) return run_blend_command(line.request, *session);
            return run_sheet(line.request, *session, sheet_options);
        }
        if (*samples) return run_samples(samples_folder);
        if (*validate) {
            const std::string& library = validate_request.library;
            // A set --run-check means this process runs one check alone and answers with the
            // token; otherwise run_validate runs the checks under the timeout and memory limits.
            if (!validate_request.check.empty()) {
                return run_check(library, validate_request.check, validate_request.token);
            }
            return run_validate(library, validate_request.timeout, validate_request.memory);
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "veltrane: %s\n", e.what());
        return kExitUsageError;
    } catch (const RunError& e) {
        std::fprintf(stderr, "veltrane: %s\n", e.what());
        return kExitRunError;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "veltrane: out of memory\n");
        return kExitRunError;
    } catch (const std::exception& e) {
        // Whatever else failed (a thread that could not start, say) ends with its reason; the
        // outputs' destructors have removed their temporaries by now.
        std::fprintf(stderr, "veltrane: %s\n", e.what());
        return kExitRunError;
    } catch (...) {
        std::fprintf(stderr, "veltrane: an unexpected failure\n");
        return kExitRunError;
    }
    // Reached only when no command branch above returned.
    return kExitUsageError;
}
