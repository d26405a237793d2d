// veltrane: a host for compositing plug-ins of this interface. It loads a plug-in library, drives
// it through its exports and its IPlugin table only, and composites image files with it.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>

#include "Session.h"
#include "commands.h"
#include "errors.h"
#include "modes.h"
#include "options.h"
#include "sequence.h"
#include "validate.h"
#include "veltrane/version.h"

using namespace veltrane;

namespace {

constexpr char kVersion[] = "veltrane " VELTRANE_VERSION;

constexpr char kDescription[] =
    "veltrane: composites two images of equal size through a blend plug-in of this interface.\n"
    "'veltrane help COMMAND' or 'veltrane COMMAND --help' shows the options of one command.";

constexpr char kFooter[] =
    "Images: PNG, JPEG, WebP, TIFF, GIF (first frame), BMP and PNM are read, - is standard\n"
    "input; images are turned upright by their EXIF orientation unless --no-rotate. PNG, JPEG,\n"
    "WebP and TIFF are written, the format taken from OUT's extension or --format (- is standard\n"
    "output; veltrane.exe: PNG, JPEG, TIFF, GIF, BMP in and PNG, JPEG, TIFF, BMP out). The output\n"
    "has an alpha channel only when an input had one. An output file appears\n"
    "complete or not at all; a device or FIFO is written directly, a symbolic link's target is\n"
    "replaced and keeps its mode.\n"
    "\n"
    "FIRST is the base: the opacity mixes the mode's result back with FIRST, and the output keeps\n"
    "FIRST's alpha. Pixels reach the plug-in as 4 bytes in the order of a Windows 32-bit DIB:\n"
    "byte 0 blue, 1 green, 2 red, 3 alpha.\n"
    "\n"
    "Exit status: 0 success; 1 failure at run time (a file missing, unreadable, corrupt or too\n"
    "large; sizes that differ; a plug-in that does not load; a frame of a sequence that failed or\n"
    "has no partner; a failed check of validate); 2 a usage error (unknown command or mode, mode\n"
    "index outside 0-27, opacity not a number, unknown output format, quality, compression or\n"
    "thread count out of range, missing arguments).\n"
    "Without --plugin the plug-in installed with this program is used: the one beside it, or\n"
    "the one in its lib/veltrane folder.";

void add_plugin_option(CLI::App* command, std::string& plugin) {
    command->add_option("--plugin", plugin,
                        "plug-in library (default: the one installed with veltrane)")
        ->type_name("LIB");
}

void add_verbosity_flags(CLI::App* command) {
    CLI::Option* quiet = command->add_flag_callback(
        "-q,--quiet", [] { set_verbosity(Verbosity::kQuiet); }, "print nothing but errors");
    CLI::Option* verbose =
        command->add_flag_callback("-v,--verbose", [] { set_verbosity(Verbosity::kVerbose); },
                                   "say what is done, file by file");
    verbose->excludes(quiet);
}

void add_images(CLI::App* command, BlendRequest& request) {
    command->add_option("FIRST", request.first, "first image, the base; its alpha is kept")
        ->required()
        ->type_name("");
    command->add_option("SECOND", request.second, "second image, the same size as FIRST")
        ->required()
        ->type_name("");
    command
        ->add_option("-o,--output", request.out,
                     "output image, its format from the extension or --format; - is standard "
                     "output")
        ->required()
        ->type_name("OUT");
    command->add_option("--opacity", request.opacity, "in percent: 50 or 50%; default 100")
        ->type_name("PERCENT");
    add_plugin_option(command, request.plugin);

    // How images are read and written.
    command->add_option("--format", request.save.format,
                        "output format: png, jpeg, webp or tiff (default: from OUT's extension; "
                        "PNG for standard output)");
    command->add_option("--quality", request.save.quality,
                        "JPEG and lossy WebP quality, 1-100 (default 90)");
    command->add_option("--compression", request.save.compression,
                        "PNG compression level, 0 (none, fastest) to 9 (smallest; default 4)");
    command->add_flag("--lossless", request.save.lossless, "WebP: lossless");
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

CLI::App* add_blend(CLI::App& app, BlendRequest& request) {
    CLI::App* blend =
        app.add_subcommand("blend", "composite FIRST and SECOND into OUT, or numbered frames");
    add_images(blend, request);
    blend->add_option("--mode", request.mode, "name or index, default Dark; see 'veltrane modes'")
        ->type_name("MODE");
    add_verbosity_flags(blend);
    blend->footer(
        "FIRST, SECOND and OUT may name numbered frames, as a/%04d.png: every frame number that\n"
        "both inputs have is composited into OUT with that number, on all cores. SECOND may also\n"
        "be one image for every frame. A frame that only one input has is reported and the exit\n"
        "status is 1; the others are still written.");
    return blend;
}

CLI::App* add_sheet(CLI::App& app, BlendRequest& request, SheetOptions& options) {
    CLI::App* sheet = app.add_subcommand("sheet", "every mode on one contact sheet with captions");
    add_images(sheet, request);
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

struct ValidateRequest {
    std::string library;
    int timeout = kDefaultCheckSeconds;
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
    if (topic.empty()) {
        // app.help() would show the help of the command that was given: "help" itself.
        std::fputs(app.get_formatter()
                       ->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal)
                       .c_str(),
                   stdout);
        return 0;
    }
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
    if (argc < 2) return;
    const std::string name = argv[1];
    if (name[0] == '-') {
        if (name == "-h" || name == "--help" || name == "--version") return;
        throw UsageError("unknown option \"" + name + "\" before the command; options follow " +
                         "the command: veltrane COMMAND [OPTIONS]");
    }
    std::string names;
    for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_name() == name) return;
        if (!command->get_group().empty()) {
            names += (names.empty() ? "" : ", ") + command->get_name();
        }
    }
    throw UsageError("unknown command \"" + name + "\"; the commands are " + names);
}

// The long option names of the program and its commands, without dashes.
std::vector<std::string> long_option_names(const CLI::App& app) {
    std::vector<std::string> names;
    std::vector<const CLI::App*> apps = app.get_subcommands({});
    apps.push_back(&app);
    for (const CLI::App* each : apps) {
        for (const CLI::Option* option : each->get_options()) {
            for (const std::string& name : option->get_lnames()) names.push_back(name);
        }
    }
    return names;
}

// "veltrane blend a.png b.png out.png": ImageMagick's composite takes the output as the last name;
// here it is -o. Says so when a third name stands where the output was missing.
std::string output_hint(const CLI::App& app, const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "blend" && args[0] != "sheet")) return "";
    const CLI::App* command = app.get_subcommand(args[0]);
    std::vector<std::string> names;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i].size() < 2 || args[i][0] != '-') {
            names.push_back(args[i]);
            continue;
        }
        const CLI::Option* option = command->get_option_no_throw(args[i]);
        if (option == nullptr || args[i].find('=') != std::string::npos) continue;
        if (option->check_name("-o")) return "";  // the output was given; something else is wrong
        if (option->get_items_expected_min() > 0) ++i;  // its value
    }
    if (names.size() != 3) return "";
    return "; to write \"" + names[2] + "\", name it with -o: -o " + names[2];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "veltrane"};
    app.require_subcommand(1);
    app.allow_windows_style_options(false);  // "/path/to/file" is a file, not an option
    app.set_help_flag("-h,--help", "show this help and exit");  // the commands copy it
    app.set_version_flag("--version", kVersion, "show the version and exit");

    std::string info_plugin, modes_plugin, samples_folder, help_topic;
    ValidateRequest validate_request;
    BlendRequest blend_request, sheet_request;
    SheetOptions sheet_options;
    CLI::App* info = add_info(app, info_plugin);
    CLI::App* modes = add_modes(app, modes_plugin);
    CLI::App* blend = add_blend(app, blend_request);
    CLI::App* sheet = add_sheet(app, sheet_request, sheet_options);
    CLI::App* validate = add_validate(app, validate_request);
    CLI::App* samples = add_samples(app, samples_folder);
    CLI::App* help = add_help(app, help_topic);
    for (CLI::App* command : {info, modes, blend, sheet, validate, samples, help}) {
        command->group("Commands");
    }
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    // Subcommands copy the footer of their parent when made; the notes are said once, here.
    app.footer(kFooter);

    if (argc < 2) {  // what to type, rather than only that something is missing
        std::fputs(app.help().c_str(), stderr);
        return kExitUsageError;
    }
    try {
        refuse_unknown_command(app, argc, argv);
        refuse_argument_traps(std::vector<std::string>(argv + 1, argv + argc),
                              long_option_names(app));
        try {
            app.parse(argc, argv);
        } catch (const CLI::ParseError& e) {
            if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
            std::string command;
            for (const CLI::App* sub : app.get_subcommands()) command = " " + sub->get_name();
            std::fprintf(stderr, "veltrane: %s%s\n'veltrane help%s' shows the options.\n", e.what(),
                         output_hint(app, std::vector<std::string>(argv + 1, argv + argc)).c_str(),
                         command.c_str());
            return kExitUsageError;
        }

        if (*help) return run_help(app, help_topic);
        if (*info) return run_info(info_plugin);
        if (*modes) return run_modes(modes_plugin);
        if (*blend) {
            blend_request.opacity = opacity_percent(blend_request.opacity);
            return run_blend_command(blend_request);
        }
        if (*sheet) {
            sheet_request.opacity = opacity_percent(sheet_request.opacity);
            return run_sheet(sheet_request, sheet_options);
        }
        if (*samples) return run_samples(samples_folder);
        if (*validate) {
            const std::string& library = validate_request.library;
            if (!validate_request.check.empty()) {
                return run_check(library, validate_request.check, validate_request.token);
            }
            return run_validate(library, validate_request.timeout);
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
    }
    return kExitUsageError;
}
