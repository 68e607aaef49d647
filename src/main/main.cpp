// keltran-vexa-manager: the controller's configuration service on port 8100.
#include "base/log.h"
#include "base/log_value.h"
#include "base/stoppable_thread.h"
#include "comm/network_checkpoint.h"
#include "comm/subprocess.h"
#include "fixed_values.h"
#include "http/server.h"
#include "main/application.h"
#include "comm/device_addressing.h"
#include "main/pending_change.h"
#include "main/pending_watch.h"
#include "main/service_notify.h"
#include "main/shared_work.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>

namespace {

// Each worker may hold tens of thousands of connections; the usual soft
// limit of 1024 descriptors would cut that short.
void raise_open_files_limit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Creates ./static and missing parents; failures are left for the static
// file service to meet (it then answers 404).
void make_static_folder() {
    std::error_code ignored;
    std::filesystem::create_directories(kvm::static_folder, ignored);
}

constexpr std::string_view usage = "usage: keltran-vexa-manager [--help | --version]\n";

// What --help prints: what the service is and where it looks, for whoever
// finds the program on a controller.
std::string help_text() {
    return std::string(usage) +
           "\n"
           "The configuration service of a Keltran controller. Without arguments it serves\n"
           "its page on TCP port " +
           std::to_string(kvm::port) +
           " of every IPv4 interface (the controller's identity, GPIO lines\n"
           "and network interfaces, its device description files, address changes) until\n"
           "it is stopped. It works in the current folder, where it writes ./static (as\n"
           "keltran-vexa-manager.service: /var/lib/keltran-vexa-manager).\n"
           "\n"
           "  --help     print this text and exit\n"
           "  --version  print the version and exit\n"
           "\n"
           "Environment:\n"
           "  KVM_ALLOWED_HOSTS  further host names under which browsers may open the page,\n"
           "                     separated by commas or blanks\n"
           "\n"
           "Manual: man 8 keltran-vexa-manager\n";
}

// --help and --version print and end the process; nothing is served or
// created. Any other argument is refused with exit status 2. Returns only
// when there is no argument.
void handle_arguments(int argc, char** argv) {
    if (argc < 2) return;
    const std::string_view arg = argv[1];
    if (argc == 2 && arg == "--help") {
        std::fputs(help_text().c_str(), stdout);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    if (argc == 2 && arg == "--version") {
        std::fputs("keltran-vexa-manager " KVM_VERSION "\n", stdout);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    }
    const bool known = arg == "--help" || arg == "--version";
    const std::string what = known ? "unexpected argument '" + kvm::log_value(argv[2]) + "'"
                                   : "unknown argument '" + kvm::log_value(arg) + "'";
    std::fputs(("keltran-vexa-manager: " + what + "\n").c_str(), stderr);
    std::fputs(usage.data(), stderr);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    handle_arguments(argc, argv);
    // Log lines go to whatever took standard output and error; if that reader
    // goes away, a write must fail rather than end the service. Host programs
    // get the default action back when they are started.
    std::signal(SIGPIPE, SIG_IGN);
    // Read before any thread starts: the variables are removed from the
    // environment that host programs get.
    const auto notifier = kvm::ServiceNotifier::from_environment();

    kvm::log_out("Starting server at http://" + std::string(kvm::bind_address) + ":" + std::to_string(kvm::port));

    make_static_folder();
    raise_open_files_limit();

    // A guarded change made before a restart may still wait to be kept: it
    // is taken from the runtime folder and checked with NetworkManager at
    // once, and then every 2 s while it waits.
    auto& pending = kvm::PendingChanges::of_process();
    if (const auto file = kvm::pending_state_file_from_environment()) {
        pending.keep_in(*file);
    } else {
        kvm::log_out("[Debug] RUNTIME_DIRECTORY is not set: a pending address change is kept in memory only");
    }
    kvm::PendingWatch pending_watch(pending, kvm::list_checkpoints, kvm::read_device_addressing);

    kvm::ServerSettings settings;
    settings.workers = kvm::available_processors();
    // What handlers wait for is host programs: ending their work ends those,
    // and no new one starts from then on.
    settings.end_work = [](int sig) {
        kvm::refuse_new_processes();
        kvm::signal_running_processes(sig);
    };
    // The handler threads run the route handlers and the runs that requests
    // of every worker share (page readings, generations), the latter on the
    // thread kept for them. The pool outlives the shared work (whose runs it
    // takes) and the server (which stops it when it ends).
    const auto handlers = kvm::make_handler_pool(settings);
    const auto work = std::make_shared<kvm::SharedWork>(*handlers);
    kvm::HttpServer server(settings, *handlers, [work](std::string& error) -> std::unique_ptr<kvm::Site> {
        return kvm::Application::assemble(error, work);
    });

    // The main thread's own loop only waits for the stop signals. SIGTERM
    // drains the server; SIGINT and SIGQUIT end the process at once, without
    // waiting for anything, and the host programs it started must not
    // outlive it.
    boost::asio::io_context ioc{1};
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM, SIGQUIT);
    std::optional<kvm::LoopWatchdog> watchdog;
    std::function<void(const boost::system::error_code&, int)> on_signal = [&](const boost::system::error_code& e,
                                                                               int sig) {
        if (e) return;
        // Stopping: no host program starts from now on (requests in
        // progress finish with what they have; those that would start one
        // are refused), systemd learns it, and the loops that end from now
        // on are no stuck loops.
        kvm::refuse_new_processes();
        if (watchdog) watchdog->stop();
        notifier.notify("STOPPING=1");
        if (sig != SIGTERM) {
            // Nothing is answered any more, and no program started.
            work->stop();
            server.stop(false);
            // A program that ignores SIGTERM would outlive the service:
            // what is still running after a short wait gets SIGKILL.
            kvm::end_running_processes(std::chrono::milliseconds(500));
            std::_Exit(0);
        }
        server.stop(true);
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    // Listening only once the stop signals are caught: whoever sees the port
    // open may stop the service at once, and a signal that came before its
    // handler would kill the process without a word.
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(kvm::bind_address), ec);
    if (ec || !server.bind({address, kvm::port}, ec)) {
        kvm::log_err("Error: " + ec.message());
        return 1;
    }
    kvm::log_accepted_hosts();

    std::string error;
    if (!server.start(error)) {
        kvm::log_err(error);
        return 1;
    }
    // Listening, and every worker has its application.
    notifier.notify("READY=1");
    watchdog.emplace(notifier, server);
    // Ends the main loop once the server's threads have ended.
    kvm::StoppableThread server_waiter("server-waiter", [&] {
        server.join();
        ioc.stop();
    });
    ioc.run();
    server_waiter.join();
    return 0;
}
