// Opens N keep-alive connections to 127.0.0.1:PORT, sends one request on
// each, reads the answers and holds them all open until stdin closes.
// Usage: hold_connections_bench N [PORT] [TARGET]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Connects one socket at a time, waiting for its first answer bytes or a timeout before opening
// the next, so open connections pile up while requests never overlap. The descriptors collected in
// `fds` keep them open until the final loop.
int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    int port = argc > 2 ? std::atoi(argv[2]) : 8100;
    std::string target = argc > 3 ? argv[3] : "/nothing";
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // Each connection costs a descriptor, so the soft limit is raised to the hard one; beyond
    // that, socket() fails and the loop stops early.
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    int answered = 0;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            break;
        }
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[512];
        // Any bytes count as an answer, whatever the status; a close, error or 5 s of silence does
        // not.
        if (::recv(fd, buf, sizeof buf, 0) > 0) ++answered;
        fds.push_back(fd);
    }
    std::printf("%zu connections open, %d answered\n", fds.size(), answered);
    // Piped output is block-buffered, so without this the count would stay unseen during the wait
    // below.
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    for (int fd : fds) ::close(fd);
    return 0;
}
