// veltrane: a host for compositing plug-ins of this interface. It loads a plug-in library, drives
// it through its exports and its IPlugin table only, and composites image files with it.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "commands.h"
#include "errors.h"
#include "validate.h"

using namespace veltrane;

namespace {

constexpr char kDescription[] =
    "veltrane: composites two images of equal size through a blend plug-in of this interface.";

constexpr char kFooter[] =
    "Images: PNG is read and written (grey, grey+alpha, RGB, RGBA and palette PNGs are read as\n"
    "RGBA, 16-bit ones reduced to 8 bits); JPEG, BMP, GIF, TGA, PSD, HDR and PNM are read too. An\n"
    "output name ending in .bmp, .tga or .jpg/.jpeg is written in that format, any other as PNG.\n"
    "Outputs are written under a temporary name and renamed into place when complete.\n"
    "\n"
    "Pixels reach the plug-in as 4 bytes in the order of a Windows 32-bit DIB: byte 0 blue,\n"
    "1 green, 2 red, 3 alpha. The destination starts as a copy of FIRST, so the output keeps\n"
    "FIRST's alpha and takes its colour bytes from Process.\n"
    "\n"
    "Exit status: 0 success, 1 failure at run time (a file missing, unreadable, corrupt or too\n"
    "large; sizes that differ; a plug-in that does not load; a failed check of validate), 2 a "
    "usage\n"
    "error (unknown mode, mode index outside 0-27, opacity not a number, missing arguments).\n"
    "Without --plugin the plug-in built beside this program is used.";

void add_plugin_option(CLI::App* command, std::string& plugin) {
    command->add_option("--plugin", plugin,
                        "plug-in library to load (default: the one beside this program)");
}

void add_images(CLI::App* command, BlendRequest& request) {
    command->add_option("FIRST", request.first, "first image; its alpha is kept")->required();
    command->add_option("SECOND", request.second, "second image, the same size as FIRST")
        ->required();
    command->add_option("-o,--output", request.out, "output image (PNG unless named otherwise)")
        ->required();
    command->add_option("--opacity", request.opacity,
                        "opacity in percent, default 100; values outside 0-100 are passed on");
    add_plugin_option(command, request.plugin);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{kDescription, "veltrane"};
    app.footer(kFooter);
    app.require_subcommand(1);
    app.allow_windows_style_options(false);  // "/path/to/file" is a file, not an option

    std::string info_plugin;
    CLI::App* info = app.add_subcommand("info", "show everything the plug-in answers");
    add_plugin_option(info, info_plugin);

    BlendRequest blend_request;
    CLI::App* blend = app.add_subcommand("blend", "composite FIRST and SECOND into OUT");
    add_images(blend, blend_request);
    blend->add_option("--mode", blend_request.mode,
                      "mode name from the plug-in's list (case and spaces ignored, e.g. "
                      "\"PS Softlight\", grainmerge) or its index 0-27; default Dark");

    BlendRequest sheet_request;
    CLI::App* sheet = app.add_subcommand(
        "sheet", "composite FIRST and SECOND in all 28 modes into one labelled contact sheet");
    add_images(sheet, sheet_request);

    std::string validate_library, validate_check;
    CLI::App* validate = app.add_subcommand(
        "validate", "check a plug-in library against the contract of this interface");
    validate->add_option("LIB", validate_library,
                         "plug-in library, a path: a bare name is the file in the current folder "
                         "(default: the one beside this program)");
    int validate_timeout = kDefaultCheckSeconds;
    std::string validate_token;
    validate
        ->add_option("--timeout", validate_timeout,
                     "seconds each check may take before it is stopped and fails (default " +
                         std::to_string(kDefaultCheckSeconds) + ")")
        ->check(CLI::Range(1, 86400));
    validate->add_option("--run-check", validate_check)->group("");
    validate->add_option("--token", validate_token)->group("");

    std::string samples_folder;
    CLI::App* samples = app.add_subcommand("samples", "write the two sample images")->group("");
    samples->add_option("FOLDER", samples_folder)->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : kExitUsageError;
    }

    try {
        if (*info) return run_info(info_plugin);
        if (*blend) return run_blend(blend_request);
        if (*sheet) return run_sheet(sheet_request);
        if (*samples) return run_samples(samples_folder);
        if (*validate) {
            if (!validate_check.empty()) {
                return run_check(validate_library, validate_check, validate_token);
            }
            return run_validate(validate_library, validate_timeout);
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
