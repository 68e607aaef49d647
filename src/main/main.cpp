// keltran-vexa-manager: the controller's configuration service on port 8100.
#include "comm/subprocess.h"
#include "fixed_values.h"
#include "main/http_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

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
    std::string path(kvm::static_folder);
    for (std::size_t pos = path.find('/', 2); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0777);
    ::mkdir(path.c_str(), 0777);
}

}  // namespace

int main() {
    // Log lines go to whatever took standard output and error; if that reader
    // goes away, a write must fail rather than end the service. Host programs
    // get the default action back when they are started.
    std::signal(SIGPIPE, SIG_IGN);

    std::string start_line = "Starting server at http://" + std::string(kvm::bind_address) + ":" +
                             std::to_string(kvm::port) + "\n";
    std::fwrite(start_line.data(), 1, start_line.size(), stdout);
    std::fflush(stdout);

    make_static_folder();
    raise_open_files_limit();

    kvm::ServerSettings settings;
    settings.workers = kvm::available_processors();
    kvm::HttpServer server(settings);

    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(kvm::bind_address), ec);
    if (ec || !server.bind({address, kvm::port}, ec)) {
        std::string line = "Error: " + ec.message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }

    // The main thread's own loop only waits for the stop signals. SIGTERM
    // drains the server; SIGINT and SIGQUIT end the process at once, without
    // waiting for anything, and the host programs it started must not
    // outlive it.
    boost::asio::io_context ioc{1};
    boost::asio::signal_set signals(ioc, SIGINT, SIGTERM, SIGQUIT);
    std::function<void(const boost::system::error_code&, int)> on_signal =
        [&](const boost::system::error_code& e, int sig) {
            if (e) return;
            if (sig != SIGTERM) {
                kvm::refuse_new_processes();
                kvm::signal_running_processes(SIGTERM);
                std::_Exit(0);
            }
            server.stop(true);
            signals.async_wait(on_signal);
        };
    signals.async_wait(on_signal);

    std::string error;
    if (!server.start(error)) {
        std::string line = error + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 1;
    }
    std::thread waiter([&] {
        server.join();
        ioc.stop();
    });
    ioc.run();
    waiter.join();
    return 0;
}
