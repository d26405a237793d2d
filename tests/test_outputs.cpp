// Outputs complete or not at all, whatever ends the run: every signal with many frames in flight,
// a plug-in that crashes, a disk too full for a copy into a hard-linked file, two runs writing
// one file, closed standard streams, TIFF into a FIFO, sequences whose outputs replace their own
// inputs, and names outside ASCII.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "host/OutputFile.h"
#include "host/image.h"
#include "hostkit/ChildProcess.h"
#include "hostkit/PluginLibrary.h"
#include "support/files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const std::string kProgram = executable_folder() + "veltrane.exe";
std::string plugin_file(const std::string& name) { return executable_folder() + name + ".dll"; }
#else
const std::string kProgram = executable_folder() + "veltrane";
std::string plugin_file(const std::string& name) {
    return executable_folder() + "lib" + name + ".so";
}
#endif

ChildResult veltrane(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram);
    return run_child(args, 300);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Names in `folder` that only a temporary file has (hidden ones).
std::vector<std::string> temporaries(const Folder& folder, const std::string& under = "") {
    std::vector<std::string> found;
    const fs::path where = under.empty() ? fs::path(folder.path()) : fs::path(folder / under);
    for (const auto& entry : fs::directory_iterator(where)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') found.push_back(name);
    }
    return found;
}

// A sequence of `count` frames in a/ and b/, with their composites (Multiply, 100 %).
struct Frames {
    Folder folder;
    std::vector<Image> want;
    explicit Frames(int count, int32_t width = 24, int32_t height = 16) {
        fs::create_directory(folder / "a");
        fs::create_directory(folder / "b");
        fs::create_directory(folder / "out");
        for (int i = 1; i <= count; ++i) {
            const Image a = pattern_image(width, height, 2 * i, true);
            const Image b = pattern_image(width, height, 2 * i + 1, true);
            write_image(name("a", i), a);
            write_image(name("b", i), b);
            want.push_back(expected_composite(a, b, 4, 100));
        }
    }
    std::string name(const std::string& under, int i) const {
        char text[16];
        std::snprintf(text, sizeof text, "%04d.png", i);
        return folder / (under + "/" + text);
    }
};

// Crashes inside the plug-in are said to be the plug-in's, with status 1; the old output stays
// and no temporary is left, for one pair and for frames on several threads.
TEST(OutputsCrash, APlugInThatCrashesIsNamedAndLeavesNothing) {
    Frames f(6);
    for (int i = 1; i <= 6; ++i) write_bytes(f.name("out", i), "precious");
    struct Case {
        const char* plugin;
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {"veltrane_crash_in_process", {f.name("a", 1), f.name("b", 1), "-o", f.name("out", 1)},
         "the plug-in crashed in Process"},
        {"veltrane_crash_in_process",
         {f.folder / "a/%04d.png", f.folder / "b/%04d.png", "-o", f.folder / "out/%04d.png",
          "--threads", "4"},
         "the plug-in crashed in Process"},
        {"veltrane_crash", {f.name("a", 1), f.name("b", 1), "-o", f.name("out", 1)},
         "the plug-in crashed in GetParameters"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"blend"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--plugin", plugin_file(c.plugin)});
        const ChildResult r = veltrane(args);
        EXPECT_TRUE(r.exited && r.exit_code == 1) << c.plugin << ": " << r.how;
        EXPECT_TRUE(contains(r.err, c.said)) << c.plugin << ": " << r.err;
        for (int i = 1; i <= 6; ++i) EXPECT_EQ(read_bytes(f.name("out", i)), "precious");
        EXPECT_EQ(temporaries(f.folder, "out"), std::vector<std::string>{}) << c.plugin;
    }
}

// An output of the run that is also an input of another frame replaces it only after every
// frame that reads it: SECOND as one file that is also frame 1 of OUT, and SECOND a hard link to
// an OUT frame other than its own.
TEST(OutputsSequence, AnInputIsNeverReadAfterTheRunReplacedIt) {
    constexpr int kCount = 12;
    Frames f(kCount);
    const Image second = read_image(f.name("b", 1));
    const std::string b1 = f.name("b", 1);
    const ChildResult one = veltrane({"blend", f.folder / "a/%04d.png", b1, "-o",
                                      f.folder / "b/%04d.png", "--mode", "Multiply"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    for (int i = 1; i <= kCount; ++i) {
        const Image a = read_image(f.name("a", i));
        EXPECT_TRUE(read_image(f.name("b", i)).pixels ==
                    expected_composite(a, second, 4, 100).pixels)
            << "frame " << i << " composited against a replaced SECOND";
    }
#ifndef _WIN32
    // The single SECOND is another name of out/0007.png.
    const Image fixed = pattern_image(24, 16, 99, true);
    write_image(f.folder / "second.png", fixed);
    fs::copy_file(f.folder / "second.png", f.name("out", 7));
    fs::remove(f.folder / "second.png");
    fs::create_hard_link(f.name("out", 7), f.folder / "second.png");
    const ChildResult linked = veltrane({"blend", f.folder / "a/%04d.png", f.folder / "second.png",
                                         "-o", f.folder / "out/%04d.png", "--mode", "Multiply"});
    ASSERT_EQ(linked.exit_code, 0) << linked.err;
    for (int i = 1; i <= kCount; ++i) {
        EXPECT_TRUE(read_image(f.name("out", i)).pixels ==
                    expected_composite(read_image(f.name("a", i)), fixed, 4, 100).pixels)
            << "frame " << i << " composited against a replaced SECOND";
    }

    // Outputs that replace each other's inputs (out/0001.png is b/0002.png and out/0002.png is
    // b/0001.png) cannot be ordered: both are reported and neither file is touched.
    fs::create_directory(f.folder / "c");
    for (int i = 1; i <= 2; ++i) write_bytes(f.name("c", i), read_bytes(f.name("a", 3)));
    fs::remove(f.name("out", 1));
    fs::remove(f.name("out", 2));
    fs::create_hard_link(f.name("c", 2), f.name("out", 1));
    fs::create_hard_link(f.name("c", 1), f.name("out", 2));
    const std::string before = read_bytes(f.name("c", 1));
    const ChildResult tangled =
        veltrane({"blend", f.folder / "a/%04d.png", f.folder / "c/%04d.png", "-o",
                  f.folder / "out/%04d.png", "--mode", "Multiply"});
    EXPECT_EQ(tangled.exit_code, 1);
    EXPECT_TRUE(contains(tangled.err, "out/0001.png: replaces an input of another frame"))
        << tangled.err;
    EXPECT_EQ(read_bytes(f.name("c", 1)), before);
    EXPECT_EQ(read_bytes(f.name("c", 2)), before);
#endif
    EXPECT_EQ(temporaries(f.folder, "b"), std::vector<std::string>{});
}

#ifndef _WIN32

// Names outside ASCII are files like any other, and never stand for another name.
TEST(OutputsNames, UnicodeNamesNatively) {
    Frames f(1);
    const std::string first = f.folder / "Ωmega.png", second = f.folder / "第二.png";
    fs::copy_file(f.name("a", 1), first);
    fs::copy_file(f.name("b", 1), second);
    write_bytes(f.folder / "Out.png", "precious");
    const ChildResult r =
        veltrane({"blend", first, second, "-o", f.folder / "Ωut.png", "--mode", "Multiply"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_image(f.folder / "Ωut.png").pixels == f.want[0].pixels);
    EXPECT_EQ(read_bytes(f.folder / "Out.png"), "precious");
}

// Runs the command with its standard streams as the shell line leaves them.
ChildResult shell(const std::string& line) {
    return run_child({"/bin/sh", "-c", "V='" + kProgram + "'; " + line}, 300);
}

// Closed standard streams: no file of ours becomes descriptor 0, 1 or 2, so progress lines never
// land in an output; standard output named as the output while closed is refused.
TEST(OutputsStreams, ClosedStandardStreamsCorruptNothing) {
    constexpr int kCount = 16;
    Frames f(kCount, 64, 48);
    for (const char* closing : {"2>&-", "0<&- 2>&-", "0<&- 1>&- 2>&-"}) {
        fs::remove_all(f.folder / "out");
        fs::create_directory(f.folder / "out");
        const ChildResult r = shell("\"$V\" blend -v '" + f.folder / "a/%04d.png" + "' '" +
                                    f.folder / "b/%04d.png" + "' -o '" + f.folder / "out/%04d.png" +
                                    "' --mode Multiply --threads 8 " + closing);
        EXPECT_EQ(r.exit_code, 0) << closing;
        for (int i = 1; i <= kCount; ++i) {
            EXPECT_TRUE(read_image(f.name("out", i)).pixels == f.want[i - 1].pixels)
                << closing << ": frame " << i;
        }
    }
    const ChildResult closed = shell("\"$V\" blend '" + f.name("a", 1) + "' '" + f.name("b", 1) +
                                     "' -o - 1>&- 2>'" + f.folder / "said" + "'; echo $?");
    EXPECT_EQ(closed.out, "1\n");
    EXPECT_TRUE(contains(read_bytes(f.folder / "said"), "standard output (-) is closed"));
}

// TIFF, whose encoder seeks, into a FIFO and a pipe: the reader gets the whole file.
TEST(OutputsStreams, TiffIntoAFifoOrAPipeArrivesWhole) {
    Frames f(1, 300, 200);
    const std::string fifo = f.folder / "out.tif";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string received;
    std::thread reader([&] { received = read_bytes(fifo); });
    const ChildResult r = veltrane({"blend", f.name("a", 1), f.name("b", 1), "-o", fifo, "--mode",
                                    "Multiply"});
    reader.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    write_bytes(f.folder / "got.tif", received);
    EXPECT_TRUE(read_image(f.folder / "got.tif").pixels == f.want[0].pixels);

    const ChildResult piped = shell("\"$V\" blend '" + f.name("a", 1) + "' '" + f.name("b", 1) +
                                    "' -o - --format tiff --mode Multiply | cat > '" +
                                    f.folder / "piped.tif" + "'");
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_TRUE(read_image(f.folder / "piped.tif").pixels == f.want[0].pixels);
}

// Starts the command with standard error on the null device; returns its process id.
pid_t start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {kProgram};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Sends `signal_number` to each thread of `pid` but its first: the threads inside the plug-in's
// calls, among others.
void signal_threads(pid_t pid, int signal_number) {
    bool sent = false;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = std::stoi(task.path().filename().string());
        if (tid != pid) sent |= syscall(SYS_tgkill, pid, tid, signal_number) == 0;
    }
    if (!sent) kill(pid, signal_number);
}

// Every signal that ends the process, sent while eight frames are in flight (each with its
// temporary, inside a Process that does not return): the old outputs stay, no temporary is
// left, and the process ends by that signal, also when it reaches the threads inside the plug-in:
// crash signals sent by another process are not the plug-in's crash.
TEST(OutputsSignals, EverySignalWithEightFramesInFlight) {
    constexpr int kCount = 8;
    Frames f(kCount);
    for (int i = 1; i <= kCount; ++i) write_bytes(f.name("out", i), "precious");
    const int signals[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2,
                           SIGALRM,   SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT, SIGSEGV,
                           SIGBUS,    SIGILL,  SIGFPE};
    for (int signal_number : signals) {
        const pid_t pid = start({"blend", f.folder / "a/%04d.png", f.folder / "b/%04d.png", "-o",
                                 f.folder / "out/%04d.png", "--threads", "8", "--plugin",
                                 plugin_file("veltrane_slow_process")});
        size_t in_flight = 0;
        for (int wait = 0; wait < 1000 && in_flight < kCount; ++wait) {
            in_flight = temporaries(f.folder, "out").size();
            if (in_flight < kCount) usleep(10000);
        }
        EXPECT_EQ(in_flight, size_t(kCount)) << strsignal(signal_number);
        signal_threads(pid, signal_number);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number)
            << strsignal(signal_number) << ": status " << status;
        EXPECT_EQ(temporaries(f.folder, "out"), std::vector<std::string>{})
            << strsignal(signal_number);
        for (int i = 1; i <= kCount; ++i) EXPECT_EQ(read_bytes(f.name("out", i)), "precious");
    }
}

// A file with two names, on a file system too full for the new content while the temporary
// exists: the copy into the target is refused before a byte changes, and both names keep the
// old file. Needs a small tmpfs, so root.
TEST(OutputsHardLinks, ADiskTooFullForTheCopyKeepsBothNames) {
    Frames f(1, 200, 150);
    const std::string disk = f.folder / "disk";
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=512k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    }
    const std::string old(3000, 'o');
    write_bytes(disk + "/one.png", old);
    fs::create_hard_link(disk + "/one.png", disk + "/two.png");
    // The output's size, then a filler leaving room for the temporary and half as much again.
    const ChildResult sized = veltrane({"blend", f.name("a", 1), f.name("b", 1), "-o",
                                        f.folder / "size.png", "--compression", "0"});
    ASSERT_EQ(sized.exit_code, 0) << sized.err;
    const auto size = fs::file_size(f.folder / "size.png");
    const auto room = fs::space(disk).available;
    ASSERT_GT(room, size * 2);
    write_bytes(disk + "/filler", std::string(room - size - size / 2, 'f'));

    const ChildResult full = veltrane(
        {"blend", f.name("a", 1), f.name("b", 1), "-o", disk + "/one.png", "--compression", "0"});
    EXPECT_EQ(full.exit_code, 1);
    EXPECT_TRUE(contains(full.err, "one.png: cannot write: No space left on device")) << full.err;
    EXPECT_EQ(read_bytes(disk + "/one.png"), old);
    EXPECT_EQ(fs::hard_link_count(disk + "/two.png"), 2u);

    // With room, both names show the new image.
    fs::remove(disk + "/filler");
    const ChildResult roomy = veltrane(
        {"blend", f.name("a", 1), f.name("b", 1), "-o", disk + "/one.png", "--compression", "0"});
    EXPECT_EQ(roomy.exit_code, 0) << roomy.err;
    EXPECT_TRUE(read_bytes(disk + "/two.png") == read_bytes(f.folder / "size.png"));
    std::vector<std::string> hidden;
    for (const auto& entry : fs::directory_iterator(disk)) {
        if (entry.path().filename().string()[0] == '.') hidden.push_back(entry.path().string());
    }
    EXPECT_EQ(hidden, std::vector<std::string>{});
    umount(disk.c_str());
}

// Two writers of one hard-linked file at once, over and over: each time the file is the whole
// content of one of them, never a mix, and it keeps both names.
TEST(OutputsHardLinks, ConcurrentWritersNeverMix) {
    Folder folder;
    const std::string one = folder / "one.png", two = folder / "two.png";
    write_bytes(one, "old");
    fs::create_hard_link(one, two);
    constexpr size_t kSize = size_t{12} << 20;  // copies long enough to overlap
    const std::string contents[2] = {std::string(kSize, 'A'), std::string(kSize - 4096, 'B')};
    for (int round = 0; round < 6; ++round) {
        std::string errors[2];
        std::thread writers[2];
        for (int k = 0; k < 2; ++k) {
            writers[k] = std::thread([&, k] {
                try {
                    OutputFile out(k ? two : one);
                    out.write_all(contents[k].data(), contents[k].size());
                    out.commit();
                } catch (const std::exception& e) {
                    errors[k] = e.what();
                }
            });
        }
        for (auto& w : writers) w.join();
        EXPECT_EQ(errors[0] + errors[1], "");
        const std::string got = read_bytes(one);
        EXPECT_TRUE(got == contents[0] || got == contents[1])
            << "round " << round << ": " << got.size() << " bytes, a mix";
        EXPECT_EQ(fs::hard_link_count(one), 2u);
    }
    EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
}

// A thousand threads asked for under a 2 GB address space: libvips cannot start them all. The run
// ends with a message (or succeeds), never by a crash, and leaves no temporary.
TEST(OutputsMemory, ThousandThreadsUnderTwoGigabytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory alone takes more address space than the limit";
#endif
    Frames f(1, 2000, 1500);
    for (int run = 0; run < 2; ++run) {
        const ChildResult r = run_child(
            {"/bin/sh", "-c",
             "ulimit -v 2000000; exec '" + kProgram + "' blend '" + f.name("a", 1) + "' '" +
                 f.name("b", 1) + "' -o '" + f.name("out", 1) + "' --threads 1000"},
            300);
        EXPECT_TRUE(r.exited) << r.how;
        EXPECT_TRUE(r.exit_code == 0 || contains(r.err, "veltrane: ")) << r.err;
        EXPECT_EQ(temporaries(f.folder, "out"), std::vector<std::string>{});
    }
}

#endif

}  // namespace
}  // namespace veltrane::testing
